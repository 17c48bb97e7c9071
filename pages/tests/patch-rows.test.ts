import { describe, expect, it, vi } from "vitest";
import { expandRows, patch, withRows } from "../src/patch";

// Rows by key laid over the rows on show: what is built, what stays, and in what order.

type Row = [key: string, text: string];

function listOf(rows: Row[], build: (row: Row) => Element): HTMLElement {
  const list = withRows(document.createElement("ul"), {
    keys: rows.map(([key]) => key),
    inputs: rows,
    same: (a, b) => a[1] === b[1],
    build,
  });
  const screen = document.createElement("div");
  screen.appendChild(list);
  return screen;
}

function item([key, text]: Row): Element {
  const li = document.createElement("li");
  li.setAttribute("data-key", key);
  li.append(document.createElement("span"), text);
  return li;
}

function shown(screen: Element): Row[] {
  return Array.from(screen.querySelectorAll("li"), (li) => [li.getAttribute("data-key")!, li.textContent!]);
}

function drawn(rows: Row[]) {
  const screen = expandRows(listOf(rows, item)) as HTMLElement;
  document.body.replaceChildren(screen);
  return screen;
}

const rows = (text: string, keys: string[]): Row[] => keys.map((key) => [key, `${key}${text}`]);

describe("rows by key", () => {
  it.each<[string, Row[], Row[]]>([
    ["nothing changes", rows("", ["a", "b", "c"]), rows("", ["a", "b", "c"])],
    ["one row's text changes", rows("", ["a", "b", "c"]), [["a", "a"], ["b", "b, changed"], ["c", "c"]]],
    ["every row's text changes", rows("", ["a", "b", "c"]), rows("!", ["a", "b", "c"])],
    ["a row is added in the middle", rows("", ["a", "c"]), rows("", ["a", "b", "c"])],
    ["a row is removed at the start", rows("", ["a", "b", "c"]), rows("", ["b", "c"])],
    ["rows are added at both ends", rows("", ["b"]), rows("", ["a", "b", "c"])],
    ["the order turns round", rows("", ["a", "b", "c", "d"]), rows("", ["d", "c", "b", "a"])],
    ["one row moves to the front", rows("", ["a", "b", "c", "d"]), rows("", ["d", "a", "b", "c"])],
    ["one row moves to the end and another changes", rows("", ["a", "b", "c"]), [["b", "b"], ["c", "c!"], ["a", "a"]]],
    ["everything is replaced", rows("", ["a", "b"]), rows("", ["x", "y"])],
    ["the list empties", rows("", ["a", "b"]), []],
    ["the list fills", [], rows("", ["a", "b"])],
    ["a key comes twice", rows("", ["a", "b"]), [["a", "a"], ["b", "b"], ["a", "a again"]]],
    ["a key that came twice comes once", [["a", "a"], ["b", "b"], ["a", "a again"]], rows("", ["b", "a"])],
  ])("%s: the rows read as the new list; only new or changed rows are built, and rows of a kept key keep their nodes", (_, before, after) => {
    const screen = drawn(before);
    const nodes = new Map(Array.from(screen.querySelectorAll("li"), (li) => [li.getAttribute("data-key"), li] as const));
    const inner = new Map(Array.from(screen.querySelectorAll("li"), (li) => [li.getAttribute("data-key"), li.firstChild] as const));
    const build = vi.fn(item);

    patch(screen, listOf(after, build));

    expect(shown(screen)).toEqual(after);
    expect(screen.querySelector("[data-rows]")).toBeNull();
    const unique = (list: Row[]) => new Set(list.map(([key]) => key)).size === list.length;
    if (unique(before) && unique(after)) {
      const old = new Map(before);
      const built = after.filter(([key, text]) => old.get(key) !== text);
      expect(build.mock.calls.map(([row]) => row)).toEqual(built);
      for (const [key] of after) {
        if (!old.has(key)) continue;
        const li = screen.querySelector(`li[data-key="${key}"]`)!;
        expect(li).toBe(nodes.get(key));
        expect(li.firstChild).toBe(inner.get(key));
      }
    }
    // A second redraw from the same rows builds nothing and moves nothing.
    const again = vi.fn(item);
    const observer = new MutationObserver(() => undefined);
    observer.observe(screen, { subtree: true, childList: true, characterData: true, attributes: true });
    patch(screen, listOf(after, again));
    const mutations = observer.takeRecords();
    observer.disconnect();
    expect(shown(screen)).toEqual(after);
    if (unique(after)) {
      expect(again).not.toHaveBeenCalled();
      expect(mutations).toEqual([]);
    }
  });

  it("a row built with rows of its own draws them, at once and on a redraw", () => {
    const nested = (texts: string[]) =>
      withRows(document.createElement("section"), {
        keys: ["inner"],
        inputs: [texts],
        same: (a, b) => a.join() === b.join(),
        build: (inner) =>
          withRows(document.createElement("ol"), {
            keys: inner,
            inputs: inner,
            same: (a, b) => a === b,
            build: (text) => item([text, text]),
          }),
      });
    const screen = expandRows(nested(["a", "b"])) as Element;
    expect(shown(screen)).toEqual(rows("", ["a", "b"]));
    const a = screen.querySelector("li")!;
    patch(screen, nested(["a", "c"]));
    expect(shown(screen)).toEqual(rows("", ["a", "c"]));
    expect(screen.querySelector("li")).toBe(a);
    expect(screen.querySelector("[data-rows]")).toBeNull();
  });

  it("children on show that were not drawn as rows are replaced by the rows", () => {
    const screen = document.createElement("div");
    const list = screen.appendChild(document.createElement("ul"));
    list.append(item(["a", "old a"]), item(["z", "z"]));
    patch(screen, listOf(rows("", ["a", "b"]), item));
    expect(shown(screen)).toEqual(rows("", ["a", "b"]));
    expect(screen.querySelector("ul")).toBe(list);
  });

  it("a list drawn without rows after one drawn with them is drawn from its children", () => {
    const screen = drawn(rows("", ["a", "b"]));
    const plain = document.createElement("div");
    plain.appendChild(document.createElement("ul")).append(item(["b", "b"]));
    patch(screen, plain);
    expect(shown(screen)).toEqual(rows("", ["b"]));
    // Rows again: nothing is taken for drawn from the rows before.
    patch(screen, listOf(rows("", ["a", "b"]), item));
    expect(shown(screen)).toEqual(rows("", ["a", "b"]));
  });
});
