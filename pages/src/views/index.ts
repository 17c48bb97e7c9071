// Picks the screen of a page kind, and the key that tells whether a redraw
// shows a new screen.

import type { PageView } from "../types";
import { agentsScreen } from "./agents";
import type { ViewContext } from "./context";
import {
  blankScreen,
  connectionLostScreen,
  openFolderScreen,
  pageLostScreen,
  repairScreen,
  serviceStoppedScreen,
  signingInScreen,
  startingScreen,
  updateRequiredScreen,
  welcomeScreen,
} from "./main-pages";
import { noticeScreen } from "./notice";
import { settingsScreen } from "./settings";

export type { ViewContext } from "./context";

export function pageKey(view: PageView): string {
  switch (view.page) {
    case "open-folder":
      return `${view.page}:${view.state}`;
    case "signing-in":
    case "starting":
      return `${view.page}:${view.error !== undefined ? "error" : "ok"}`;
    case "update-required":
      return `${view.page}:${view.variant}:${view.working ? "working" : view.error !== undefined ? "error" : "idle"}`;
    case "repair":
      return `${view.page}:${view.canReinstall ? "true" : "false"}`;
    case "connection-lost":
      return `${view.page}:${view.working ? "working" : "idle"}`;
    case "page-lost":
      return `${view.page}:${view.reason}`;
    case "agents":
      return `${view.page}:${view.spaces.length === 0 ? "none" : "listed"}`;
    default:
      return view.page;
  }
}

export function drawView(ctx: ViewContext): HTMLElement {
  const view = ctx.state.view;
  switch (view.page) {
    case "welcome":
      return welcomeScreen(view, ctx);
    case "starting":
      return startingScreen(view, ctx);
    case "open-folder":
      return openFolderScreen(view, ctx);
    case "signing-in":
      return signingInScreen(view, ctx);
    case "service-stopped":
      return serviceStoppedScreen(view, ctx);
    case "update-required":
      return updateRequiredScreen(view, ctx);
    case "repair":
      return repairScreen(view, ctx);
    case "settings":
      return settingsScreen(view, ctx);
    case "connection-lost":
      return connectionLostScreen(view, ctx);
    case "agents":
      return agentsScreen(view, ctx);
    case "notice":
      return noticeScreen(view, ctx);
    case "page-lost":
      return pageLostScreen(view, ctx);
    default:
      return blankScreen();
  }
}
