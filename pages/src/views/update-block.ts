// The update block of the starting and repair pages: a body element, at most
// one action, and whether that action is the way out the page offers first.

import { PRODUCT, SITE, t } from "../catalog";
import type { Commands } from "../bridge";
import { button, note, statusLine, type ButtonOptions } from "../dom";
import type { UpdatesView } from "../types";

export interface UpdateBlock {
  body: HTMLElement | null;
  action: ButtonOptions | null;
  offers: boolean;
  /** The status was "not-configured" (its action only offers the download page). */
  notConfigured: boolean;
}

const NONE: UpdateBlock = { body: null, action: null, offers: false, notConfigured: false };

export function updateBlock(update: UpdatesView | undefined, commands: Commands): UpdateBlock {
  if (!update) return NONE;
  const status = update.status;
  if (status.state === "downloading") {
    return {
      ...NONE,
      body: statusLine(t("launchUpdate.downloading", { product: PRODUCT, version: status.version, percent: status.percent })),
    };
  }
  if (status.state === "ready") {
    return {
      ...NONE,
      body: statusLine(t("launchUpdate.ready", { version: status.version })),
      action: { text: t("launchUpdate.restartToUpdate"), action: commands.restartToUpdate, variant: "primary", focus: true },
      offers: true,
    };
  }
  if (update.working) {
    return { ...NONE, body: statusLine(t("launchUpdate.checking")) };
  }
  switch (status.state) {
    case "available":
      return {
        ...NONE,
        body: statusLine(t("launchUpdate.available", { version: status.version })),
        action: { text: t("launchUpdate.downloadUpdate"), action: commands.downloadUpdate, variant: "primary", focus: true },
        offers: true,
      };
    case "up-to-date":
      return { ...NONE, body: note(t("launchUpdate.upToDate", { version: update.appVersion })) };
    case "not-configured":
      return {
        ...NONE,
        body: note(t("launchUpdate.notConfigured")),
        action: { text: t("common.downloadFromSite", { site: SITE }), action: () => commands.openLink("download") },
        notConfigured: true,
      };
    case "failed":
      return {
        ...NONE,
        body: note(
          status.installVersion === undefined
            ? t("launchUpdate.failed", { message: status.message })
            : t("launchUpdate.installFailed", { version: status.installVersion, message: status.message }),
        ),
        action: { text: t("launchUpdate.checkAgain"), action: commands.checkForUpdates },
      };
    default:
      return NONE;
  }
}

export type ActionItem = ButtonOptions | HTMLElement;

/**
 * Places the block's action among the page's own: first when the block
 * offers (the page's first button then loses its primary and focus marks),
 * last otherwise.
 */
export function placeActions(own: ActionItem[], block: UpdateBlock): HTMLElement[] {
  const items = [...own];
  if (block.action && block.offers) {
    const first = items.findIndex((item) => !(item instanceof HTMLElement));
    if (first >= 0) items[first] = { ...(items[first] as ButtonOptions), variant: "plain", focus: false };
    items.unshift(block.action);
  } else if (block.action) {
    items.push(block.action);
  }
  return items.map((item) => (item instanceof HTMLElement ? item : button(item)));
}
