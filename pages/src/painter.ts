// Draws at most once per animation frame. A screen is drawn at once, in the task that asks for
// it, unless another was drawn since the last frame came: the engine paints it in its next frame,
// where waiting for an animation frame before drawing would cost one frame more. Screens asked
// for before that frame wait for it, and only the newest of them is drawn there, so a state
// replaced in the meantime is never built nor laid out.

/** Asks for a callback before the next paint. */
export type RequestFrame = (callback: () => void) => void;

export interface Painter {
  /**
   * Draws `paint` now, or at the next frame when a screen was drawn since the last frame came;
   * in place of anything not drawn yet.
   */
  show(paint: () => void): void;
  /**
   * Draws `paint` at the next frame, in place of anything not drawn yet: for a screen better never
   * seen when another replaces it at once (the waiting card of a fetch).
   */
  showAtFrame(paint: () => void): void;
  /** True while a screen waits for its frame. */
  readonly pending: boolean;
}

/** Without a frame clock (a document that is never painted) each screen is drawn at once. */
export function createPainter(requestFrame: RequestFrame | null): Painter {
  let next: (() => void) | null = null;
  // A screen was drawn since the last frame came: it is painted at the next.
  let drawn = false;
  let asked = false;
  const ask = () => {
    if (asked || !requestFrame) return;
    asked = true;
    requestFrame(atFrame);
  };
  const draw = (paint: () => void) => {
    next = null;
    paint();
    if (!requestFrame) return;
    drawn = true;
    ask();
  };
  function atFrame() {
    asked = false;
    drawn = false;
    if (next) draw(next);
  }
  return {
    show(paint) {
      if (drawn) {
        next = paint;
        ask();
      } else draw(paint);
    },
    showAtFrame(paint) {
      if (!requestFrame) draw(paint);
      else {
        next = paint;
        ask();
      }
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
