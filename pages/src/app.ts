// Starts the page: the loader between fetches and pushes, the frame, and the
// listeners of the document.

import {
  PAGE_STATE_EVENT,
  commands as bridgeCommands,
  drawn as bridgeDrawn,
  listen as bridgeListen,
  type Commands,
  type Unlisten,
} from "./bridge";
import { Frame } from "./frame";
import { takeFirstState } from "./first-state";
import { tabStops, wrapTab } from "./keyboard";
import { createLoader, type Loader } from "./loader";
import { createPainter, windowFrames, type Painter, type RequestFrame } from "./painter";
import { LIGHT_QUERY } from "./theme";
import { readPageState } from "./state";
import type { PageState } from "./types";
import { noticeCloses } from "./views/notice";

export interface StartOptions {
  root: HTMLElement;
  win: Window;
  commands?: Commands;
  listen?: (event: string, handler: (payload: unknown) => void) => Promise<Unlisten>;
  now?: () => number;
  /** The frame clock the page draws by (the window's animation frames by default). */
  requestFrame?: RequestFrame | null;
  /** Told once the first screen of a state (or the failure card) is drawn. */
  drawn?: () => void;
}

export interface Page {
  frame: Frame;
  painter: Painter;
  loader: Loader<PageState>;
  /** Resolves once the push listener is registered (or failed to be). */
  listening: Promise<void>;
}

export function startPage(options: StartOptions): Page {
  const { root, win } = options;
  const commands = options.commands ?? bridgeCommands;
  const listen = options.listen ?? bridgeListen;
  const media = typeof win.matchMedia === "function" ? win.matchMedia(LIGHT_QUERY) : null;
  const storage = () => {
    try {
      return win.localStorage;
    } catch {
      return null;
    }
  };

  const frame = new Frame({
    root,
    commands,
    prefersLight: () => media?.matches ?? false,
    storage,
    now: options.now,
    ResizeObserver: (win as Window & { ResizeObserver?: typeof ResizeObserver }).ResizeObserver,
  });
  // A state or the failure card is drawn as it comes (at the next frame when the window has not
  // painted since the last screen was drawn), the waiting card at the next frame, which a state
  // coming before it overtakes; only the newest of what waits for a frame is drawn.
  const painter = createPainter(options.requestFrame !== undefined ? options.requestFrame : windowFrames(win));
  // The application keeps a new window off the screen until its first real screen is drawn
  // (the waiting card does not count): told once.
  let told = false;
  const tellDrawn = options.drawn ?? bridgeDrawn;
  const firstScreen = () => {
    if (told) return;
    told = true;
    tellDrawn();
  };
  const loader = createLoader<PageState>({
    fetch: async () => readPageState(await commands.pageState()),
    draw: (state) =>
      painter.show(() => {
        frame.redraw(state);
        firstScreen();
      }),
    waiting: () => painter.showAtFrame(() => frame.showWaiting()),
    failure: (error) => {
      console.error("could not fetch the page state:", error);
      painter.show(() => {
        frame.showFailure(() => void loader.refresh());
        firstScreen();
      });
    },
  });
  frame.retry = () => void loader.refresh();

  // Escape closes the small windows that have a close action of their own, and dismisses a
  // notice as its close control does (a notice without one stays).
  win.document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented) return;
    const view = frame.current?.view;
    if (view?.page === "agents") commands.closeAgents().catch(() => undefined);
    else if (view?.page === "settings") commands.closeSettings().catch(() => undefined);
    else if (view?.page === "notice" && noticeCloses(view)) commands.dismissNotice().catch(() => undefined);
  });
  // Tab and Shift+Tab go round the page's controls, never out of the page.
  win.document.addEventListener("keydown", (event) => void wrapTab(event, win.document));
  // The notice never takes the focus by itself; the window given the keyboard (F6 from the
  // window beneath, or a click) puts it on its first control when nothing in it has it.
  win.addEventListener("focus", () => {
    if (frame.current?.view.page !== "notice") return;
    const active = win.document.activeElement;
    if (active && active !== win.document.body && root.contains(active)) return;
    tabStops(win.document)[0]?.focus();
  });
  // A state waiting for its frame resolves the theme anew when it is drawn.
  media?.addEventListener?.("change", () => {
    if (!painter.pending) painter.show(() => frame.refreshTheme());
  });
  win.addEventListener("hashchange", () => void loader.refresh());

  const listening = listen(PAGE_STATE_EVENT, (payload) => {
    let state: PageState;
    try {
      state = readPageState(payload);
    } catch (error) {
      console.error("ignored a page state push:", error);
      return;
    }
    loader.receive(state);
  }).then(
    () => undefined,
    (error: unknown) => console.error("could not listen for page states:", error),
  );

  // The state sent with the document is drawn at once. The first fetch waits for the listener:
  // a state the application pushes before the listener is registered reaches nobody, and a fetch
  // answered before that push would leave the page on the older state for good. Behind a state
  // sent with the document that fetch only confirms it, redrawing when the state moved on.
  const first = takeFirstState(win.document);
  if (first) loader.receive(first);
  void listening.then(() => (first ? loader.confirm() : loader.refresh()));
  return { frame, painter, loader, listening };
}
