import { describe, expect, it, vi } from "vitest";
import { startPage } from "../src/app";
import { createPainter, windowFrames } from "../src/painter";
import type { AgentRow, AgentsView, PageState } from "../src/types";
import { isDisabled } from "../src/patch";
import { NOW, byText, draw, fixture, installBridge, mount, settle, withView, type Mounted } from "./helpers";

/** A frame clock the test advances by hand. */
function manualFrames() {
  const waiting: (() => void)[] = [];
  return {
    requestFrame: (callback: () => void) => void waiting.push(callback),
    get asked() {
      return waiting.length;
    },
    paint() {
      waiting.splice(0).forEach((callback) => callback());
    },
  };
}

function agentsState(ids: string[], change: (row: AgentRow) => void = () => undefined): PageState {
  const state = fixture("agents");
  const view = state.view as AgentsView;
  view.spaces = [
    {
      name: "Work",
      agents: ids.map((id) => {
        const row: AgentRow = { id, label: `Agent ${id}`, startedAt: "2026-12-14T05:00:00Z", state: "running" };
        change(row);
        return row;
      }),
    },
  ];
  return state;
}

function rowOf(root: HTMLElement, id: string): HTMLElement {
  const row = root.querySelector<HTMLElement>(`[data-agent-id="${id}"]`);
  if (!row) throw new Error(`no row ${id}`);
  return row;
}

function rowIds(root: HTMLElement): string[] {
  return Array.from(root.querySelectorAll<HTMLElement>("[data-agent-id]")).map((row) => row.dataset.agentId!);
}

describe("drawing once per frame", () => {
  async function started() {
    const bridge = installBridge();
    bridge.answers.set("page_state", () => agentsState(["first"]));
    const root = document.createElement("div");
    root.id = "root";
    document.body.appendChild(root);
    const frames = manualFrames();
    const page = startPage({ root, win: window, requestFrame: frames.requestFrame, now: () => 0 });
    await page.listening;
    await settle();
    frames.paint();
    return { bridge, root, frames, page };
  }

  it("a push at rest is drawn in its handler; pushes before the frame that paints it wait, and only the newest is drawn", async () => {
    const { bridge, root, frames, page } = await started();
    expect(rowIds(root)).toEqual(["first"]);
    expect(frames.asked).toBe(0);
    const redraw = vi.spyOn(page.frame, "redraw");

    // One push at rest: drawn before the handler returns, and a frame is asked for to know
    // when it is painted.
    bridge.emit("shell://page-state", agentsState(["single"]));
    expect(redraw).toHaveBeenCalledTimes(1);
    expect(rowIds(root)).toEqual(["single"]);
    expect(frames.asked).toBe(1);
    frames.paint();
    expect(redraw).toHaveBeenCalledTimes(1);
    expect(frames.asked).toBe(0);

    // A burst: its first is drawn at once, the others wait for that frame, where the newest alone is drawn.
    for (let i = 0; i < 100; i += 1) bridge.emit("shell://page-state", agentsState([`burst-${i}`]));
    expect(redraw).toHaveBeenCalledTimes(2);
    expect(rowIds(root)).toEqual(["burst-0"]);
    expect(frames.asked).toBe(1);
    expect(page.painter.pending).toBe(true);

    frames.paint();
    expect(redraw).toHaveBeenCalledTimes(3);
    expect(rowIds(root)).toEqual(["burst-99"]);
    expect(page.painter.pending).toBe(false);
    // What that frame drew is painted at the next: a push before it waits for it too.
    bridge.emit("shell://page-state", agentsState(["after"]));
    expect(redraw).toHaveBeenCalledTimes(3);
    frames.paint();
    expect(rowIds(root)).toEqual(["after"]);
    frames.paint();
    // Nothing is left waiting, and no frame is asked for at rest.
    expect(redraw).toHaveBeenCalledTimes(4);
    expect(frames.asked).toBe(0);
    expect(page.painter.pending).toBe(false);
  });

  it("the waiting card of a fetch that a push overtakes before the frame is never drawn", async () => {
    const { bridge, root, frames, page } = await started();
    const waiting = vi.spyOn(page.frame, "showWaiting");
    let answer!: (state: PageState) => void;
    bridge.answers.set("page_state", () => new Promise<PageState>((resolve) => (answer = resolve)));
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    bridge.emit("shell://page-state", agentsState(["pushed"]));
    // The push is drawn at once, in place of the card that waited for its frame.
    expect(rowIds(root)).toEqual(["pushed"]);
    answer(agentsState(["stale answer"]));
    await settle();
    frames.paint();
    expect(waiting).not.toHaveBeenCalled();
    expect(rowIds(root)).toEqual(["pushed"]);
  });

  it("a change of the system appearance waits for the state that is about to be drawn", async () => {
    const listeners: (() => void)[] = [];
    const media = { matches: false, addEventListener: (_: string, fn: () => void) => listeners.push(fn) };
    vi.spyOn(window, "matchMedia").mockImplementation(() => media as unknown as MediaQueryList);
    const { bridge, root, frames, page } = await started();
    // A push drawn at once, then the next, which waits for the frame that paints the first.
    bridge.emit("shell://page-state", agentsState(["drawn"]));
    const redraw = vi.spyOn(page.frame, "redraw");
    bridge.emit("shell://page-state", { ...agentsState(["next"]), theme: null });
    expect(page.painter.pending).toBe(true);
    media.matches = true;
    listeners.forEach((fn) => fn());
    frames.paint();
    expect(redraw).toHaveBeenCalledTimes(1);
    expect(rowIds(root)).toEqual(["next"]);
    expect(document.documentElement.getAttribute("data-ds-theme")).toBe("paper");
  });
});

describe("a window that paints no frames", () => {
  it("a hidden window draws every screen at once, the waiting card too, and asks for no frame", () => {
    const win = {
      document: { visibilityState: "hidden" },
      requestAnimationFrame: vi.fn(),
      setTimeout: vi.fn(),
    } as unknown as Window;
    const painter = createPainter(windowFrames(win));
    const drawn: string[] = [];
    painter.show(() => drawn.push("state"));
    painter.show(() => drawn.push("next state"));
    painter.showAtFrame(() => drawn.push("waiting"));
    painter.show(() => drawn.push("last state"));
    expect(drawn).toEqual(["state", "next state", "waiting", "last state"]);
    expect(painter.pending).toBe(false);
    expect(win.requestAnimationFrame).not.toHaveBeenCalled();
    expect(win.setTimeout).not.toHaveBeenCalled();
  });
});

describe("rows updated in place", () => {
  it("a row keeps its node, and the focus inside it, across a push that changes another row", () => {
    const mounted = draw(agentsState(["a", "b", "c"]));
    const { root, frame } = mounted;
    const rowB = rowOf(root, "b");
    const list = root.querySelector(".ds-agent-list")!;
    const showB = root.querySelector<HTMLElement>("#show-b")!;
    showB.focus();
    const focusLost = vi.fn();
    showB.addEventListener("blur", focusLost);

    frame.redraw(agentsState(["a", "b", "c"], (row) => row.id === "a" && (row.state = "stopping")));

    expect(rowOf(root, "b")).toBe(rowB);
    expect(root.querySelector("#show-b")).toBe(showB);
    expect(root.querySelector(".ds-agent-list")).toBe(list);
    expect(document.activeElement).toBe(showB);
    expect(focusLost).not.toHaveBeenCalled();
    // The changed row shows its new state.
    expect(rowOf(root, "a").querySelector(".ds-agent__tag")?.textContent).toBe("Stopping…");
    expect(root.querySelector("#stop-a")).toBeNull();
  });

  it.each([
    ["one removed in the middle", ["a", "b", "c", "d"], ["a", "c", "d"]],
    ["one added in the middle", ["a", "b", "c"], ["a", "new", "b", "c"]],
    ["removed and added in the middle at once", ["a", "b", "c", "d"], ["a", "x", "c", "y", "d"]],
    ["added at both ends", ["b", "c"], ["a", "b", "c", "d"]],
    ["moved", ["a", "b", "c", "d"], ["d", "b", "a", "c"]],
  ])("%s: the rows follow the new order and the remaining ones keep their nodes", (_, before, after) => {
    const { root, frame } = draw(agentsState(before));
    const nodes = new Map(before.map((id) => [id, rowOf(root, id)]));
    frame.redraw(agentsState(after));
    expect(rowIds(root)).toEqual(after);
    for (const id of after) {
      if (nodes.has(id)) expect(rowOf(root, id)).toBe(nodes.get(id));
    }
    // Every row's buttons act on its own agent.
    for (const id of after) expect(rowOf(root, id).querySelector("button")?.id).toBe(`show-${id}`);
  });

  it("a kept button runs the newest screen's action; the list keeps its scroll position", async () => {
    const { root, frame, bridge } = draw(agentsState(["a", "b"]));
    const list = root.querySelector<HTMLElement>(".ds-agent-list")!;
    list.scrollTop = 40;
    const stopAll = root.querySelector<HTMLButtonElement>("#agents-stop-all")!;
    frame.redraw(agentsState(["a", "b"], () => undefined));
    const confirming = agentsState(["a", "b"]);
    (confirming.view as AgentsView).confirmingAll = true;
    frame.redraw(confirming);
    expect(root.querySelector("#agents-stop-all")).toBe(stopAll);
    expect(stopAll.textContent).toBe("Stop 2 agents and update?");
    expect(list.scrollTop).toBe(40);
    stopAll.click();
    await settle();
    expect(bridge.actions()).toEqual([{ command: "stop_all_agents" }]);
  });

  it("a new screen replaces the old one", () => {
    const { root, frame } = draw(fixture("settings"));
    const old = root.firstElementChild;
    frame.redraw(fixture("welcome"));
    expect(root.firstElementChild).not.toBe(old);
    expect(root.querySelector("h1")?.textContent).toBe("Welcome to Tessmerel");
  });

  it("settings controls take the pushed values even after the user changed them", () => {
    const { root, frame } = draw(fixture("settings"));
    const stop = root.querySelector<HTMLInputElement>("#settings-stop-on-quit")!;
    const select = root.querySelector<HTMLSelectElement>("#settings-ui-open")!;
    stop.checked = true;
    select.value = "browser";
    frame.redraw(fixture("settings"));
    expect(root.querySelector("#settings-stop-on-quit")).toBe(stop);
    expect(stop.checked).toBe(false);
    expect(select.value).toBe("desktop");
    const pushed = fixture("settings");
    pushed.view.settings.uiOpen = "auto";
    frame.redraw(pushed);
    expect(select.value).toBe("auto");
  });
});

/**
 * The real web engine takes the focus off a control the moment it is disabled (the body gets
 * it); jsdom keeps it. This makes jsdom do the same for the rest of a test.
 */
function blurWhenDisabled(): void {
  // jsdom will not blur a disabled control; a stand-in that takes the focus and goes leaves
  // the body with it.
  const observer = new MutationObserver(() => {
    const active = document.activeElement as HTMLButtonElement | null;
    if (!active || active === document.body || !active.disabled) return;
    const standIn = document.createElement("span");
    standIn.tabIndex = -1;
    document.documentElement.appendChild(standIn);
    standIn.focus();
    standIn.remove();
  });
  observer.observe(document.body, { subtree: true, attributes: true, attributeFilter: ["disabled"] });
}

function pending(mounted: Mounted, command: string) {
  let answer!: () => void;
  mounted.bridge.answers.set(command, () => new Promise<void>((resolve) => (answer = () => resolve())));
  return () => answer();
}

/**
 * The tree as tags, sorted attributes and texts: what the page shows, whatever the order
 * attributes were set in. The announcement is left out: it tells what changed since the
 * screen before, so a fresh drawing has none.
 */
function shape(node: Node): string {
  if (node.nodeType === Node.TEXT_NODE) return JSON.stringify(node.nodeValue);
  const element = node as Element;
  if (element.classList.contains("ds-sr-only")) return "";
  const attrs = element
    .getAttributeNames()
    .sort()
    .map((name) => `${name}=${JSON.stringify(element.getAttribute(name))}`);
  const props = element instanceof HTMLButtonElement ? [`.disabled=${element.disabled}`] : [];
  return `<${element.localName} ${[...attrs, ...props].join(" ")}>${Array.from(element.childNodes).map(shape).join("")}</>`;
}

describe("a redraw of the list builds only the rows that changed", () => {
  type Spaces = Record<string, string[]>;
  interface Step {
    spaces?: Spaces;
    stopping?: string[];
    working?: boolean;
    minutes?: number;
    other?: "settings" | "waiting";
  }

  function listState(step: Step): PageState {
    const state = fixture("agents");
    const view = state.view as AgentsView;
    view.working = step.working ?? false;
    view.spaces = Object.entries(step.spaces ?? {}).map(([name, ids]) => ({
      name,
      agents: ids.map((id) => ({
        id,
        label: `Agent ${id}`,
        startedAt: "2026-12-14T05:00:00Z",
        state: step.stopping?.includes(id) ? "stopping" : "running",
      })),
    }));
    return state;
  }

  function sectionOf(root: HTMLElement, name: string): HTMLElement {
    const found = Array.from(root.querySelectorAll<HTMLElement>(".ds-space")).find(
      (section) => section.querySelector(".ds-space__name")?.textContent === name,
    );
    if (!found) throw new Error(`no space ${name}`);
    return found;
  }

  const work: Spaces = { Work: ["a", "b", "c", "d"] };
  const two: Spaces = { Work: ["a", "b"], Home: ["c", "d"] };
  it.each<[string, Step[]]>([
    ["one row starts stopping", [{ spaces: work }, { spaces: work, stopping: ["b"] }]],
    ["the whole list turns busy and back", [{ spaces: work }, { spaces: work, working: true }, { spaces: work }]],
    ["a minute passes: every running time is drawn again", [{ spaces: work }, { spaces: work, minutes: 61 }]],
    ["a row moves to a new space", [{ spaces: work }, { spaces: { Work: ["a", "c", "d"], Home: ["b"] } }]],
    ["one row of two spaces changes", [{ spaces: two }, { spaces: two, stopping: ["c"] }, { spaces: two }]],
    ["rows leave and come back", [{ spaces: work }, { spaces: { Work: ["a"] } }, { spaces: work }]],
    ["the waiting card in between", [{ spaces: work }, { other: "waiting" }, { spaces: work, stopping: ["a"] }]],
    ["another page in between", [{ spaces: work }, { other: "settings" }, { spaces: work }]],
    ["the list empties and fills again", [{ spaces: work }, { spaces: {} }, { spaces: work }]],
  ])("%s: the page reads as if drawn afresh, and rows that did not change keep their nodes", (_, steps) => {
    let minutes = 0;
    const mounted = mount({ now: () => NOW + minutes * 60000 });
    const { root, frame } = mounted;
    let before = new Map<string, HTMLElement>();
    let sectionsBefore = new Map<string, HTMLElement>();
    let previous: Step | null = null;
    for (const step of steps) {
      minutes = step.minutes ?? 0;
      if (step.other === "waiting") frame.showWaiting();
      else frame.redraw(step.other === "settings" ? fixture("settings") : listState(step));
      expect(root.querySelector("[data-rows]")).toBeNull();
      if (step.other) {
        previous = null;
        continue;
      }
      expect(root.querySelector(".ds-screen--agents")).not.toBeNull();
      const fresh = draw(listState(step), mount({ now: () => NOW + minutes * 60000 }));
      expect(shape(root)).toBe(shape(fresh.root));
      fresh.root.remove();

      const after = new Map(Array.from(root.querySelectorAll<HTMLElement>("[data-agent-id]"), (row) => [row.dataset.agentId!, row]));
      if (previous) {
        const unchanged = (id: string) =>
          previous!.working === step.working &&
          previous!.minutes === step.minutes &&
          previous!.stopping?.includes(id) === step.stopping?.includes(id) &&
          Object.entries(previous!.spaces ?? {}).some(([name, ids]) => ids.includes(id) && step.spaces?.[name]?.includes(id));
        for (const [id, row] of after) if (before.has(id) && unchanged(id)) expect(row).toBe(before.get(id));
        // A space whose rows all stayed keeps its section.
        for (const [name, ids] of Object.entries(step.spaces ?? {})) {
          const same = JSON.stringify(previous.spaces?.[name]) === JSON.stringify(ids) && ids.every(unchanged);
          if (same && sectionsBefore.has(name)) expect(sectionOf(root, name)).toBe(sectionsBefore.get(name));
        }
      }
      sectionsBefore = new Map(Object.keys(step.spaces ?? {}).map((name) => [name, sectionOf(root, name)]));
      // Each kept or new row acts on its own agent.
      for (const [id, row] of after) expect(row.querySelector("button")?.id).toBe(`show-${id}`);
      before = after;
      previous = step;
    }
  });

  it("a kept row's Stop still stops its own agent", async () => {
    const { root, frame, bridge } = draw(listState({ spaces: work }));
    const row = rowOf(root, "c");
    frame.redraw(listState({ spaces: work, stopping: ["a"] }));
    expect(rowOf(root, "c")).toBe(row);
    row.querySelector<HTMLButtonElement>("#stop-c")!.click();
    await settle();
    expect(bridge.actions()).toEqual([{ command: "stop_agent", args: { id: "c" } }]);
  });
});

describe("a push that changes one field of one row", () => {
  const rowsOf = (ids: string[]): AgentRow[] =>
    ids.map((id) => ({ id, label: `Agent ${id}`, about: "web-app", startedAt: "2026-12-14T05:00:00Z", state: "running" }));

  function state(change: (row: AgentRow, view: AgentsView) => void = () => undefined): PageState {
    const state = fixture("agents");
    const view = state.view as AgentsView;
    view.working = false;
    view.spaces = [
      { name: "Work", agents: rowsOf(["a", "b", "c"]) },
      { name: "Home", agents: rowsOf(["d"]) },
    ];
    for (const row of view.spaces.flatMap((space) => space.agents)) if (row.id === "b") change(row, view);
    return state;
  }

  const descendants = (element: Element) => [element, ...Array.from(element.querySelectorAll("*"))];

  it.each<[string, (row: AgentRow, view: AgentsView) => void]>([
    ["its label", (row) => (row.label = "Agent b, renamed")],
    ["its about text, changed", (row) => (row.about = "web-app/feature-login")],
    ["its about text, gone", (row) => delete row.about],
    ["its state, to stopping", (row) => (row.state = "stopping")],
    ["its state, to failed", (row) => (row.state = "failed")],
    ["its start, by hours", (row) => (row.startedAt = "2026-12-14T02:00:00Z")],
    ["its start, unreadable", (row) => (row.startedAt = "not a time")],
    ["its start, within the same minute", (row) => (row.startedAt = "2026-12-14T05:00:10Z")],
    ["its id", (row) => (row.id = "b2")],
    ["the list's work, for every row", (_, view) => (view.working = true)],
  ])("%s: the row reads as if drawn afresh, and the rows of other agents are not touched", (_, change) => {
    const mounted = draw(state());
    const { root, frame } = mounted;
    const others = ["a", "c", "d"].map((id) => {
      const row = rowOf(root, id);
      return { id, row, nodes: descendants(row) };
    });
    const b = rowOf(root, "b");
    const next = state(change);
    const working = (next.view as AgentsView).working;
    // (A control disabled while it has the focus is marked otherwise than one disabled before.)
    if (!working) root.querySelector<HTMLElement>("#show-b")!.focus();
    const observer = new MutationObserver(() => undefined);
    for (const { row } of others) observer.observe(row, { subtree: true, childList: true, characterData: true, attributes: true });

    frame.redraw(next);
    const touched = observer.takeRecords();
    observer.disconnect();
    const focused = document.activeElement?.id;

    const fresh = draw(next, mount());
    expect(shape(root)).toBe(shape(fresh.root));
    fresh.root.remove();
    for (const { id, row, nodes } of others) {
      expect(rowOf(root, id)).toBe(row);
      if (!working) expect(descendants(row)).toEqual(nodes);
    }
    if (!working) expect(touched).toEqual([]);
    if (rowIds(root).includes("b")) {
      // The changed row is drawn again in its own node, and its Show keeps the focus.
      expect(rowOf(root, "b")).toBe(b);
      if (!working) expect(focused).toBe("show-b");
    }
  });

  it("a row whose state came back reads as before, with its Stop acting on its agent", async () => {
    const { root, frame, bridge } = draw(state());
    frame.redraw(state((row) => (row.state = "stopping")));
    expect(root.querySelector("#stop-b")).toBeNull();
    frame.redraw(state());
    root.querySelector<HTMLButtonElement>("#stop-b")!.click();
    await settle();
    expect(bridge.actions()).toEqual([{ command: "stop_agent", args: { id: "b" } }]);
    const fresh = draw(state(), mount());
    expect(shape(root)).toBe(shape(fresh.root));
    fresh.root.remove();
  });

  it("two rows of one id are both shown, before and after a push", () => {
    const twice = (label: string) => {
      const next = state();
      const work = (next.view as AgentsView).spaces[0];
      work.agents.push({ ...work.agents[1], label });
      return next;
    };
    const { root, frame } = draw(twice("Agent b, again"));
    frame.redraw(twice("Agent b, once more"));
    const fresh = draw(twice("Agent b, once more"), mount());
    expect(shape(root)).toBe(shape(fresh.root));
    fresh.root.remove();
    expect(rowIds(root)).toEqual(["a", "b", "c", "b", "d"]);
  });
});

// The engine moves the focus of a plainly disabled control to the page body (blurWhenDisabled
// stands in for it): a control disabled while it has the focus keeps it, marked disabled.
describe("focus never dropped on the body when a focused control is disabled", () => {
  it("Stop: the button keeps the focus while it runs; once the row turns to stopping, that agent's Show has it", async () => {
    const mounted = draw(agentsState(["a", "b"]));
    blurWhenDisabled();
    const answer = pending(mounted, "stop_agent");
    const stop = mounted.root.querySelector<HTMLButtonElement>("#stop-b")!;
    stop.focus();
    stop.click();
    await settle();
    expect(document.activeElement).toBe(stop);
    expect([isDisabled(stop), stop.getAttribute("aria-disabled")]).toEqual([true, "true"]);
    mounted.frame.redraw(agentsState(["a", "b"], (row) => row.id === "b" && (row.state = "stopping")));
    expect(document.activeElement?.id).toBe("show-b");
    answer();
    await settle();
    expect(document.activeElement?.id).toBe("show-b");
  });

  it("the first Stop all and update: the confirmation has the focus", async () => {
    const mounted = draw(agentsState(["a", "b"]));
    blurWhenDisabled();
    const answer = pending(mounted, "stop_all_agents");
    const stopAll = byText(mounted.root, "Stop all and update");
    stopAll.focus();
    stopAll.click();
    await settle();
    const confirming = agentsState(["a", "b"]);
    (confirming.view as AgentsView).confirmingAll = true;
    mounted.frame.redraw(confirming);
    answer();
    await settle();
    expect(document.activeElement).toBe(byText(mounted.root, "Stop 2 agents and update?"));
  });

  it("Check for updates: the button keeps the focus, disabled, through the check and reads its text again after", async () => {
    const mounted = draw(fixture("settings"));
    blurWhenDisabled();
    const answer = pending(mounted, "check_for_updates");
    const check = byText(mounted.root, "Check for updates");
    check.focus();
    check.click();
    await settle();
    const working = fixture("settings");
    working.view.settings.updates.working = true;
    mounted.frame.redraw(working);
    expect(document.activeElement).toBe(byText(mounted.root, "Checking…"));
    expect(isDisabled(byText(mounted.root, "Checking…"))).toBe(true);
    answer();
    await settle();
    // The state still says a check runs: the button stays disabled, and a press does nothing.
    expect(isDisabled(check)).toBe(true);
    check.click();
    await settle();
    expect(mounted.bridge.actions().filter((a) => a.command === "check_for_updates")).toHaveLength(1);
    mounted.frame.redraw(fixture("settings"));
    expect(document.activeElement).toBe(byText(mounted.root, "Check for updates"));
    expect([isDisabled(check), check.hasAttribute("aria-disabled")]).toEqual([false, false]);
  });

  it("Share anonymous usage data: the box keeps the focus through the switch and the push", async () => {
    const mounted = draw(fixture("settings"));
    blurWhenDisabled();
    const answer = pending(mounted, "set_telemetry");
    const share = mounted.root.querySelector<HTMLInputElement>("#settings-telemetry")!;
    share.focus();
    share.click();
    await settle();
    expect(document.activeElement).toBe(share);
    // While the tool switches, a second click changes nothing.
    share.click();
    expect(share.checked).toBe(false);
    const switched = fixture("settings");
    switched.view.settings.telemetry!.enabled = false;
    mounted.frame.redraw(switched);
    expect([isDisabled(share), document.activeElement === share]).toEqual([true, true]);
    answer();
    await settle();
    expect(isDisabled(share)).toBe(false);
    expect(share.checked).toBe(false);
    expect(document.activeElement).toBe(share);
    expect(mounted.bridge.actions().filter((a) => a.command === "set_telemetry")).toHaveLength(1);
  });

  it("Try again: the focus is back on the button when its command ends", async () => {
    const mounted = draw(withView("repair", { canReinstall: false, update: undefined }));
    blurWhenDisabled();
    const answer = pending(mounted, "retry_boot");
    const retry = byText(mounted.root, "Try again");
    retry.focus();
    retry.click();
    await settle();
    expect(document.activeElement).toBe(retry);
    expect(isDisabled(retry)).toBe(true);
    answer();
    await settle();
    expect(document.activeElement).toBe(retry);
  });

  it("a control the user left on purpose does not take the focus back at the next push", () => {
    const mounted = mount();
    mounted.frame.redraw(fixture("settings"));
    const check = byText(mounted.root, "Check for updates");
    check.focus();
    check.blur();
    mounted.frame.redraw(fixture("settings"));
    expect(document.activeElement).toBe(document.body);
  });
});
