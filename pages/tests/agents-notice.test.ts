import { describe, expect, it } from "vitest";
import { runningTime } from "../src/views/agents";
import type { AgentsView, PageKind } from "../src/types";
import {
  NOW,
  actionTexts,
  byText,
  draw,
  fixture,
  hasFocusMark,
  startPageOn,
  isPrimary,
  mount,
  press,
  settle,
  text,
  withView,
} from "./helpers";

const MINUTE = 60_000;
const ago = (minutes: number) => new Date(NOW - minutes * MINUTE).toISOString();

describe("running time of an agent", () => {
  it.each([
    ["not a time", "running"],
    [ago(0.5), "running for less than a minute"],
    [ago(-5), "running for less than a minute"],
    [ago(1), "running for 1 min"],
    [ago(59.9), "running for 59 min"],
    [ago(60), "running for 1 h"],
    [ago(61), "running for 1 h 1 min"],
    [ago(23 * 60 + 59), "running for 23 h 59 min"],
    [ago(24 * 60), "running for 1 d"],
    [ago(49 * 60 + 30), "running for 2 d"],
  ])("%s → %s", (startedAt, expected) => {
    expect(runningTime(startedAt, NOW)).toBe(expected);
  });
});

function agents(changes: Partial<AgentsView>) {
  return withView("agents", changes as Record<string, unknown>);
}

const rows = (root: HTMLElement) => Array.from(root.querySelectorAll("li.ds-agent"));

describe("agents screen", () => {
  it("lists spaces in order with each agent's details, state and buttons", () => {
    const { root } = draw(fixture("agents"));
    expect(root.querySelector("h1")?.textContent).toBe("Stop your agents to update");
    expect(text(root)).toContain("Tessmerel 0.5.0 is ready. It cannot be installed while agents run on this machine.");
    expect(text(root)).toContain("Stopping an agent ends its work at once. Anything it has not saved is lost.");
    const list = root.querySelector('[role="group"]')!;
    expect(list.getAttribute("aria-label")).toBe("Running agents");
    expect(list.getAttribute("tabindex")).toBe("0");
    expect(Array.from(list.querySelectorAll("h2")).map((h) => h.textContent)).toEqual(["B", "A", "This machine", "Other"]);
    expect(rows(root).map((row) => row.querySelector(".ds-agent__detail")?.textContent)).toEqual([
      "web-app · running for 30 min",
      "running for 1 h 31 min",
      "api · running for 1 d",
      "running",
      "feature/login · running for less than a minute",
    ]);
    expect(rows(root).map((row) => row.querySelector(".ds-agent__tag")?.textContent ?? null)).toEqual([
      null,
      "Stopping…",
      "Could not stop. Try again.",
      null,
      null,
    ]);
    const show = root.querySelector("#show-a1")!;
    expect([show.textContent, show.getAttribute("aria-label")]).toEqual(["Show", "Show Planner, web-app"]);
    expect(root.querySelector("#stop-a1")?.getAttribute("aria-label")).toBe("Stop Planner, web-app");
    expect(root.querySelector("#stop-a4")?.getAttribute("aria-label")).toBe("Stop Scout");
    // A stopping agent has no Stop button.
    expect(root.querySelector("#show-a2")).not.toBeNull();
    expect(root.querySelector("#stop-a2")).toBeNull();
    expect(text(root)).toContain("2 open terminals will be closed by the update.");
  });

  it("rows act on their agent; Close and stop-all call their commands", async () => {
    const { root, bridge } = draw(fixture("agents"));
    (root.querySelector("#show-a3") as HTMLButtonElement).click();
    (root.querySelector("#stop-a5") as HTMLButtonElement).click();
    await settle();
    await press(root, "Stop all and update");
    await press(root, "Close");
    expect(bridge.actions()).toEqual([
      { command: "show_agent", args: { id: "a3" } },
      { command: "stop_agent", args: { id: "a5" } },
      { command: "stop_all_agents" },
      { command: "close_agents" },
    ]);
  });

  it.each([
    [1, true],
    [0, true],
    [2, false],
    [3, false],
  ])("a click with detail %i on the confirmation stops all: %s", async (detail, confirms) => {
    // The first click asks; the state it brings turns the button into the confirmation. The
    // second click of a double click lands on it: it must not answer a question never seen.
    const mounted = draw(agents({ hold: "finish", confirmingAll: false, working: false }));
    const click = (n: number) =>
      mounted.root
        .querySelector("#agents-stop-all")!
        .dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, detail: n }));
    click(1);
    await settle();
    draw(agents({ hold: "finish", confirmingAll: true, working: false }), mounted);
    click(detail);
    await settle();
    const asked = { command: "stop_all_agents" };
    expect(mounted.bridge.actions()).toEqual(confirms ? [asked, asked] : [asked]);
  });

  it("the second click of a double click on Stop does not press the Show that slides under it", async () => {
    const all = fixture("agents").view.spaces.flatMap((s) => s.agents);
    const row = { ...all[0], state: "running" as const };
    const mounted = draw(agents({ spaces: [{ name: "B", agents: [row] }], working: false }));
    const click = (selector: string, detail: number) =>
      mounted.root
        .querySelector(selector)!
        .dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, detail }));
    click(`#stop-${row.id}`, 1);
    await settle();
    draw(agents({ spaces: [{ name: "B", agents: [{ ...row, state: "stopping" }] }], working: false }), mounted);
    click(`#show-${row.id}`, 2);
    await settle();
    expect(mounted.bridge.actions()).toEqual([{ command: "stop_agent", args: { id: row.id } }]);
    click(`#show-${row.id}`, 1);
    await settle();
    expect(mounted.bridge.actions()).toEqual([
      { command: "stop_agent", args: { id: row.id } },
      { command: "show_agent", args: { id: row.id } },
    ]);
  });

  // The key goes to the focused control; an Enter keydown the page leaves alone becomes a click
  // (detail 0), as the engine makes it. A held key repeats its keydown with `repeat` set.
  const enter = (mounted: ReturnType<typeof draw>, repeat: boolean) => {
    const target = mounted.root.ownerDocument.activeElement as HTMLElement;
    const down = new KeyboardEvent("keydown", { key: "Enter", repeat, bubbles: true, cancelable: true });
    if (target.dispatchEvent(down)) target.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, detail: 0 }));
  };

  it.each([
    { press: "a fresh press", repeat: false, confirms: true },
    { press: "the repeat of a held key", repeat: true, confirms: false },
  ])("Enter on the confirmation, $press, stops all: $confirms", async ({ repeat, confirms }) => {
    // A held Enter: its first keydown asks, and the state it brings turns the focused button
    // into the confirmation; the keydowns the held key repeats must not answer it.
    const mounted = draw(agents({ hold: "finish", confirmingAll: false, working: false }));
    const stopAll = mounted.root.querySelector<HTMLButtonElement>("#agents-stop-all")!;
    stopAll.focus();
    enter(mounted, false);
    await settle();
    draw(agents({ hold: "finish", confirmingAll: true, working: false }), mounted);
    expect(mounted.root.ownerDocument.activeElement).toBe(stopAll);
    enter(mounted, repeat);
    await settle();
    const asked = { command: "stop_all_agents" };
    expect(mounted.bridge.actions()).toEqual(confirms ? [asked, asked] : [asked]);
  });

  it("Enter held on an agent's Stop does not press the Show that takes the focus", async () => {
    const all = fixture("agents").view.spaces.flatMap((s) => s.agents);
    const row = { ...all[0], state: "running" as const };
    const mounted = draw(agents({ spaces: [{ name: "B", agents: [row] }], working: false }));
    mounted.root.querySelector<HTMLButtonElement>(`#stop-${row.id}`)!.focus();
    enter(mounted, false);
    await settle();
    draw(agents({ spaces: [{ name: "B", agents: [{ ...row, state: "stopping" }] }], working: false }), mounted);
    expect(mounted.root.ownerDocument.activeElement?.id).toBe(`show-${row.id}`);
    const stopped = [{ command: "stop_agent", args: { id: row.id } }];
    for (let i = 0; i < 3; i++) enter(mounted, true);
    await settle();
    expect(mounted.bridge.actions()).toEqual(stopped);
    // Let go and press again: that is the user's own press.
    enter(mounted, false);
    await settle();
    expect(mounted.bridge.actions()).toEqual([...stopped, { command: "show_agent", args: { id: row.id } }]);
  });

  it("failures of agent commands show nothing", async () => {
    const { root, bridge } = draw(fixture("agents"));
    bridge.fail("stop_agent", "gone");
    bridge.fail("stop_all_agents", "busy");
    (root.querySelector("#stop-a1") as HTMLButtonElement).click();
    await press(root, "Stop all and update");
    expect(root.querySelectorAll('[role="alert"]')).toHaveLength(0);
  });

  it("Close carries the focus mark without being primary; stop-all is primary", () => {
    const { root } = draw(fixture("agents"));
    const close = byText(root, "Close");
    expect([hasFocusMark(close), isPrimary(close)]).toEqual([true, false]);
    expect(document.activeElement).toBe(close);
    const stopAll = root.querySelector("#agents-stop-all")!;
    expect(isPrimary(stopAll)).toBe(true);
    expect(actionTexts(root)).toEqual(["Close", "Stop all and update"]);
  });

  it.each([
    ["restart", { confirmingAll: true }, 1, "Stop 1 agent and update?"],
    ["restart", { confirmingAll: true }, 3, "Stop 3 agents and update?"],
    ["finish", { confirmingAll: true }, 1, "Stop 1 agent and finish?"],
    ["finish", { confirmingAll: true }, 2, "Stop 2 agents and finish?"],
    ["finish", {}, 2, "Stop all and finish"],
    ["restart", { working: true }, 2, "Stopping…"],
  ] as const)("stop-all on a %s hold %o with %i agents reads %s", (hold, flags, count, label) => {
    const all = fixture("agents").view.spaces.flatMap((s) => s.agents);
    const spaces = [{ name: "B", agents: all.slice(0, count) }];
    const { root } = draw(agents({ hold, spaces, confirmingAll: false, working: false, ...flags }));
    const button = root.querySelector("#agents-stop-all") as HTMLButtonElement;
    expect(button.textContent).toBe(label);
    expect(button.disabled).toBe("working" in flags);
  });

  it("while working every agent button is disabled and the list is busy", () => {
    const { root } = draw(agents({ working: true }));
    expect(root.querySelector("main")?.getAttribute("aria-busy")).toBe("true");
    const rowButtons = rows(root).flatMap((row) => Array.from(row.querySelectorAll("button")));
    expect(rowButtons.length).toBeGreaterThan(0);
    expect(rowButtons.every((b) => b.disabled)).toBe(true);
  });

  it("a restart hold without agents offers Restart now", async () => {
    const { root, bridge } = draw(agents({ spaces: [], terminals: 0 }));
    expect(text(root)).toContain("No agent is running any more.");
    expect(text(root)).not.toContain("Stopping an agent");
    expect(text(root)).not.toContain("terminal");
    expect(actionTexts(root)).toEqual(["Close", "Restart now"]);
    await press(root, "Restart now");
    expect(bridge.actions()).toEqual([{ command: "restart_to_update" }]);
  });

  it("a finish hold without agents only closes", () => {
    const { root } = draw(agents({ hold: "finish", spaces: [], terminals: 1 }));
    expect(root.querySelector("h1")?.textContent).toBe("Finish updating");
    expect(text(root)).toContain("Finishing the update…");
    expect(text(root)).toContain("1 open terminal will be closed by the update.");
    expect(actionTexts(root)).toEqual(["Close"]);
  });

  it.each([
    [{ runningVersion: "0.4.0" }, "Tessmerel 0.5.0 is installed. The local service still runs 0.4.0 for your agents."],
    [{}, "Tessmerel 0.5.0 is installed. The local service still runs an older version for your agents."],
  ])("finish lead %o", (changes, lead) => {
    const { root } = draw(agents({ hold: "finish", ...changes }));
    expect(root.querySelector(".ds-lede")?.textContent).toBe(lead);
  });

  it("shows the error of the view", () => {
    const { root } = draw(agents({ error: "Could not stop the agents." }));
    expect(Array.from(root.querySelectorAll('[role="alert"]')).map((a) => a.textContent)).toEqual([
      "Could not stop the agents.",
    ]);
  });

  it.each<[string, (view: AgentsView) => void, string]>([
    ["the same agents", () => undefined, ""],
    [
      "one agent changed, the rest the same",
      (view) => (view.spaces[0].agents[0].state = "stopping"),
      "",
    ],
    ["the same agents in another order", (view) => view.spaces[0].agents.reverse(), ""],
    [
      "an agent moved to another space",
      (view) => view.spaces[1].agents.push(view.spaces[0].agents.shift()!),
      "",
    ],
    [
      "agents gone from two spaces",
      (view) => {
        view.spaces[0].agents = view.spaces[0].agents.filter((a) => a.id !== "a1");
        view.spaces[1].agents = [];
      },
      "Planner, web-app stopped. Fixer, api stopped.",
    ],
    [
      "an agent replaced by another in its place",
      (view) => (view.spaces[0].agents[0] = { ...view.spaces[0].agents[0], id: "new", label: "Newcomer" }),
      "Planner, web-app stopped.",
    ],
  ])("announces the agents that left the list since the previous state: %s", (_, change, expected) => {
    const mounted = mount();
    const first = fixture("agents");
    mounted.frame.redraw(first);
    const announcement = () => mounted.root.querySelector(".ds-sr-only[role='status'], p.ds-sr-only")?.textContent;
    expect(announcement()).toBe("");
    const next = structuredClone(first);
    change(next.view);
    mounted.frame.redraw(next);
    expect(announcement()).toBe(expected);
  });

  it.each<[PageKind, { command: string }[]]>([
    ["agents", [{ command: "close_agents" }]],
    ["settings", [{ command: "close_settings" }]],
    ["notice", [{ command: "dismiss_notice" }]],
    ["welcome", []],
  ])("Escape on the %s page closes what it closes, once", async (page, expected) => {
    const { bridge, root } = await startPageOn(() => fixture(page));
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    // An Escape a control kept for itself closes nothing.
    const kept = new KeyboardEvent("keydown", { key: "Escape", cancelable: true });
    kept.preventDefault();
    document.dispatchEvent(kept);
    bridge.emit("shell://page-state", fixture("blank"));
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    await settle();
    expect(bridge.actions()).toEqual(expected);
    root.remove();
  });
});

describe("notice screen", () => {
  const notice = (changes: Record<string, unknown>) => withView("notice", changes);
  const closeControl = (root: HTMLElement) => root.querySelector(".ds-notice__close") as HTMLButtonElement | null;

  it("update notice in stage ready: Later, the primary action and a close control titled Later", async () => {
    const { root, bridge } = draw(fixture("notice"));
    const screen = root.firstElementChild!;
    expect(screen.getAttribute("role")).toBe("status");
    expect(screen.classList.contains("ds-notice--info")).toBe(true);
    expect(text(root)).toContain("Tessmerel 0.5.0 is ready");
    expect(text(root)).toContain("Restart to finish updating.");
    const bar = root.querySelector("progress")!;
    expect([bar.getAttribute("value"), bar.getAttribute("aria-label")]).toEqual(["100", "Downloading update"]);
    expect(text(root)).toContain("100%");
    const later = byText(root, "Later");
    const action = byText(root, "Restart now");
    expect(isPrimary(action)).toBe(true);
    expect(isPrimary(later)).toBe(false);
    const close = closeControl(root)!;
    expect([close.textContent, close.getAttribute("aria-label"), close.getAttribute("title")]).toEqual(["×", "Later", "Later"]);
    await press(root, "Restart now");
    await press(root, "Later");
    close.click();
    await settle();
    expect(bridge.actions()).toEqual([
      { command: "notice_action" },
      { command: "dismiss_notice" },
      { command: "dismiss_notice" },
    ]);
  });

  it("update notice in stage agents-running: no Later, no close control", () => {
    const { root } = draw(notice({ stage: "agents-running", progress: undefined }));
    expect(root.querySelector("progress")).toBeNull();
    expect(Array.from(root.querySelectorAll("button")).map((b) => b.textContent)).toEqual(["Restart now"]);
  });

  it("a note in an agents stage is a strip with its title and action only", () => {
    const { root } = draw(
      notice({ kind: "note", stage: "finish-updating", body: "ignored", progress: undefined, linkLabel: "Review agents" }),
    );
    const screen = root.firstElementChild!;
    expect(screen.classList.contains("ds-notice--strip")).toBe(true);
    expect(text(root)).not.toContain("ignored");
    expect(Array.from(root.querySelectorAll("button")).map((b) => b.textContent)).toEqual(["Review agents"]);
  });

  it("a plain note: title, body, action and a close control titled Dismiss", () => {
    const { root } = draw(
      notice({ kind: "note", stage: undefined, tone: "danger", progress: undefined, linkLabel: undefined, title: "Signed out", body: "Sign in again from the account menu." }),
    );
    expect(root.firstElementChild!.classList.contains("ds-notice--danger")).toBe(true);
    expect(text(root)).toContain("Sign in again from the account menu.");
    const close = closeControl(root)!;
    expect([close.getAttribute("aria-label"), close.getAttribute("title")]).toEqual(["Dismiss", "Dismiss"]);
    expect(root.querySelectorAll("button")).toHaveLength(1);
  });

  it.each<[string, Record<string, unknown>, { command: string }[]]>([
    ["a plain note", { kind: "note", stage: undefined, progress: undefined }, [{ command: "dismiss_notice" }]],
    ["an update notice", {}, [{ command: "dismiss_notice" }]],
    ["an update notice of an agents stage", { stage: "agents-running", progress: undefined }, []],
    ["a note of an agents stage", { kind: "note", stage: "finish-updating", progress: undefined }, []],
  ])("Escape on %s dismisses it where its close control would", async (_name, changes, expected) => {
    const { bridge, root } = await startPageOn(() => notice(changes));
    expect(closeControl(root) !== null).toBe(expected.length > 0);
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    await settle();
    expect(bridge.actions()).toEqual(expected);
    bridge.emit("shell://page-state", fixture("blank"));  // the page's listeners stay with the document
  });

  it("the window given the keyboard puts it on its first control, unless one of its controls has it", async () => {
    const { bridge, root } = await startPageOn(() => fixture("notice"));
    expect(document.activeElement).toBe(document.body);
    window.dispatchEvent(new FocusEvent("focus"));
    expect(document.activeElement).toBe(byText(root, "Later"));
    byText(root, "Restart now").focus();
    window.dispatchEvent(new FocusEvent("focus"));
    expect(document.activeElement).toBe(byText(root, "Restart now"));
    bridge.emit("shell://page-state", fixture("blank"));
  });

  describe("a redraw keeps the keyboard where it was", () => {
    // The hold notice before the agents were reviewed, and after.
    const finish = {
      kind: "update",
      stage: "finish-updating",
      progress: undefined,
      title: "Finish updating",
      body: "Tessmerel 1.4.0 is installed, but the local service still runs 1.3.0 for your 2 running agents.",
      linkLabel: "Review agents",
    };
    const short = {
      kind: "note",
      stage: "finish-updating",
      progress: undefined,
      title: "Update waiting for 2 agents",
      body: undefined,
      linkLabel: "Review",
    };
    const finishing = { ...short, title: "Finishing the update…", linkLabel: undefined };
    const ready = { stage: "ready" };
    const active = () => document.activeElement as HTMLElement;

    it.each<[string, Record<string, unknown>, string, Record<string, unknown>, string | null]>([
      ["the hold notice turning short, on its pressed action", finish, "Review agents", short, "Review"],
      ["the short hold notice redrawn, on its action", short, "Review", { ...short, title: "Update waiting for 1 agent" }, "Review"],
      ["a ready notice redrawn, on Later", ready, "Later", { ...ready, title: "Tessmerel 0.5.1 is ready" }, "Later"],
      ["a ready notice redrawn, on its close control", ready, "×", { ...ready, progress: 100 }, "×"],
      ["the hold notice losing its action", short, "Review", finishing, null],
    ])("%s", async (_name, before, focused, after, expected) => {
      const { root, frame } = draw(notice(before));
      byText(root, focused).focus();
      // Enter on a button is its click: the action runs and the button waits for its answer.
      byText(root, focused).click();
      frame.redraw(notice(after));
      if (expected === null) {
        expect(root.contains(active())).toBe(false);
        return;
      }
      expect(active()).toBe(byText(root, expected));
      // Once the action has its answer, the control takes key presses again.
      await settle();
      expect(active()).toBe(byText(root, expected));
      expect(active().getAttribute("aria-disabled")).toBeNull();
    });

    it("leaves the focus outside the notice where it was", () => {
      const { root, frame } = draw(notice(finish));
      const outside = document.createElement("button");
      document.body.appendChild(outside);
      outside.focus();
      frame.redraw(notice(short));
      expect(document.activeElement).toBe(outside);
      expect(root.contains(document.activeElement)).toBe(false);
    });
  });

  it("never takes the focus", () => {
    const outside = document.createElement("button");
    document.body.appendChild(outside);
    outside.focus();
    draw(fixture("notice"));
    expect(document.activeElement).toBe(outside);
  });
});
