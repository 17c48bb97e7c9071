// Draws at most once per animation frame: of the screens asked for before a frame, only the
// newest is drawn, at that frame, so a state replaced in the meantime is never built nor laid
// out.

/** Asks for a callback before the next paint. */
export type RequestFrame = (callback: () => void) => void;

export interface Painter {
  /** Draws `paint` at the next frame, in place of anything not drawn yet. */
  show(paint: () => void): void;
  /** True while a screen waits for its frame. */
  readonly pending: boolean;
}

/** Without a frame clock (a document that is never painted) each screen is drawn at once. */
export function createPainter(requestFrame: RequestFrame | null): Painter {
  let next: (() => void) | null = null;
  const flush = () => {
    const paint = next;
    next = null;
    paint?.();
  };
  return {
    show(paint) {
      if (!requestFrame) {
        paint();
        return;
      }
      const asked = next !== null;
      next = paint;
      if (!asked) requestFrame(flush);
    },
    get pending() {
      return next !== null;
    },
  };
}

/** How long a frame may keep a screen waiting in a window that stopped painting. */
export const FRAME_FALLBACK_MS = 100;

/**
 * The window's animation frames. A hidden window paints no frames, so it draws at once; a
 * window that stops painting meanwhile draws after a short wait instead.
 */
export function windowFrames(win: Window): RequestFrame | null {
  if (typeof win.requestAnimationFrame !== "function") return null;
  return (callback) => {
    if (win.document.visibilityState === "hidden") {
      callback();
      return;
    }
    let done = false;
    const run = () => {
      if (done) return;
      done = true;
      callback();
    };
    win.requestAnimationFrame(run);
    win.setTimeout(run, FRAME_FALLBACK_MS);
  };
}
