import { describe, expect, it } from "vitest";
import { shownOnItsOwn } from "../src/embedding";

describe("shownOnItsOwn", () => {
  it("holds for the window's own document and not for a document in a frame", () => {
    expect(shownOnItsOwn(window)).toBe(true);
    const frame = document.createElement("iframe");
    document.body.appendChild(frame);
    try {
      const inner = frame.contentWindow;
      expect(inner).not.toBeNull();
      expect(shownOnItsOwn(inner as Window)).toBe(false);
    } finally {
      frame.remove();
    }
  });

  it("refuses when the frame's parent cannot even be looked at", () => {
    const guarded = {
      get top(): Window {
        throw new DOMException("Blocked a frame from accessing a cross-origin frame.", "SecurityError");
      },
    } as unknown as Window;
    expect(shownOnItsOwn(guarded)).toBe(false);
  });
});
