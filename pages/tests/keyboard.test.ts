import { describe, expect, it } from "vitest";
import { tabStops, wrapTab } from "../src/keyboard";
import type { PageKind } from "../src/types";
import { fixture, startPageOn } from "./helpers";

/** A Tab keydown on the document; returns whether the page kept it from the engine. */
function tab(shift = false): boolean {
  const event = new KeyboardEvent("keydown", { key: "Tab", shiftKey: shift, cancelable: true, bubbles: true });
  (document.activeElement ?? document).dispatchEvent(event);
  return event.defaultPrevented;
}

const place = (element: Element | null) => (element ? `${element.tagName} ${element.id || element.textContent}` : "none");

describe("Tab at the ends of a page's controls", () => {
  it.each<PageKind>(["settings", "agents", "notice", "welcome", "starting", "repair"])(
    "on the %s page goes round to the other end and stays in the page",
    async (page) => {
      const { bridge, root } = await startPageOn(() => fixture(page));
      const stops = tabStops(document);
      expect(stops.length).toBeGreaterThan(0);
      const [first, last] = [stops[0], stops[stops.length - 1]];

      last.focus();
      expect(tab()).toBe(true);
      expect(place(document.activeElement)).toBe(place(first));
      expect(tab(true)).toBe(true);
      expect(place(document.activeElement)).toBe(place(last));
      // Between the ends the engine moves the focus.
      if (stops.length > 1) {
        first.focus();
        expect(tab()).toBe(false);
        last.focus();
        expect(tab(true)).toBe(false);
      }
      bridge.emit("shell://page-state", fixture("blank"));  // the page's listeners stay with the document
      root.remove();
    },
  );

  it("from nowhere goes to the first control, or back to the last", () => {
    document.body.innerHTML = "<h1 tabindex='-1'>Title</h1><button id='a'>A</button><button id='b'>B</button>";
    expect(tab()).toBe(true);
    expect(document.activeElement?.id).toBe("a");
    (document.activeElement as HTMLElement).blur();
    expect(tab(true)).toBe(true);
    expect(document.activeElement?.id).toBe("b");
    // The focused title sits before every control: Shift+Tab goes round, Tab is the engine's.
    document.querySelector<HTMLElement>("h1")!.focus();
    expect(tab()).toBe(false);
    expect(tab(true)).toBe(true);
    expect(document.activeElement?.id).toBe("b");
  });

  it("counts only the controls Tab stops at", () => {
    document.body.innerHTML = `
      <button id="off" disabled>Off</button>
      <div hidden><button id="in-hidden">Hidden</button></div>
      <div style="display: none"><button id="undisplayed">None</button></div>
      <button id="skipped" tabindex="-1">Skipped</button>
      <div id="list" tabindex="0"><button id="inside">Inside</button></div>
      <input id="r1" type="radio" name="g"><input id="r2" type="radio" name="g" checked>
      <input type="hidden" id="h">
      <button id="busy" aria-disabled="true">Busy</button>`;
    expect(tabStops(document).map((e) => e.id)).toEqual(["list", "inside", "r2", "busy"]);
    // A control inside the one focused comes after it.
    document.getElementById("list")!.focus();
    expect(tab()).toBe(false);
  });

  it("takes Shift+Tab by its key's code as well (the key Shift gives is a Tab of its own)", () => {
    document.body.innerHTML = "<button id='a'>A</button><button id='b'>B</button>";
    document.getElementById("a")!.focus();
    const event = new KeyboardEvent("keydown", { key: "Unidentified", code: "Tab", shiftKey: true, cancelable: true });
    expect(wrapTab(event, document)).toBe(true);
    expect(document.activeElement?.id).toBe("b");
  });

  it("leaves other keys, modified Tabs and a Tab the page kept alone", () => {
    document.body.innerHTML = "<button id='a'>A</button>";
    document.getElementById("a")!.focus();
    for (const init of [{ key: "Enter" }, { key: "Tab", ctrlKey: true }, { key: "Tab", altKey: true }]) {
      const event = new KeyboardEvent("keydown", { ...init, cancelable: true });
      expect(wrapTab(event, document)).toBe(false);
      expect(event.defaultPrevented).toBe(false);
    }
    const kept = new KeyboardEvent("keydown", { key: "Tab", cancelable: true });
    kept.preventDefault();
    expect(wrapTab(kept, document)).toBe(false);
  });

  it("keeps the keyboard in a page without controls", () => {
    document.body.innerHTML = "<p>Nothing to press</p>";
    expect(tab()).toBe(true);
    expect(document.activeElement).toBe(document.body);
  });
});
