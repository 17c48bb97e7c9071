import { describe, expect, it, vi } from "vitest";
import { startPage } from "../src/app";
import { FIRST_STATE_ID } from "../src/first-state";
import { createLoader } from "../src/loader";
import type { PageState } from "../src/types";
import { byText, draw, fixture, installBridge, mount, press, settle, text, withView } from "./helpers";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("loader", () => {
  function setup() {
    const fetches: ReturnType<typeof deferred<string>>[] = [];
    const log: string[] = [];
    const loader = createLoader<string>({
      fetch: () => {
        const next = deferred<string>();
        fetches.push(next);
        return next.promise;
      },
      draw: (state) => log.push(`draw ${state}`),
      waiting: () => log.push("waiting"),
      failure: () => log.push("failure"),
    });
    return { loader, fetches, log };
  }

  it("a push that arrives while the fetch is out wins over the fetch's later answer", async () => {
    const { loader, fetches, log } = setup();
    const done = loader.refresh();
    loader.receive("pushed");
    fetches[0].resolve("fetched");
    await done;
    expect(log).toEqual(["waiting", "draw pushed"]);
  });

  it("a fetch that fails after a push shows no failure", async () => {
    const { loader, fetches, log } = setup();
    const done = loader.refresh();
    loader.receive("pushed");
    fetches[0].reject(new Error("gone"));
    await done;
    expect(log).toEqual(["waiting", "draw pushed"]);
  });

  it("only the newest of two fetches is drawn, whatever order they answer in", async () => {
    const { loader, fetches, log } = setup();
    const first = loader.refresh();
    const second = loader.refresh();
    fetches[1].resolve("second");
    fetches[0].resolve("first");
    await Promise.all([first, second]);
    expect(log).toEqual(["waiting", "waiting", "draw second"]);
  });

  it("a push after a fetch's answer is drawn; a failing fetch alone shows the failure", async () => {
    const { loader, fetches, log } = setup();
    const done = loader.refresh();
    fetches[0].resolve("fetched");
    await done;
    loader.receive("pushed");
    const failing = loader.refresh();
    fetches[1].reject(new Error("x"));
    await failing;
    expect(log).toEqual(["waiting", "draw fetched", "draw pushed", "waiting", "failure"]);
  });

  it("confirm draws only an answer that differs, and only when nothing newer came", async () => {
    // Each case: the page has drawn the state "sent"; confirm fetches, a push may come meanwhile,
    // then the fetch answers (or fails).
    const cases: { name: string; push?: string; answer: string | Error; log: string[] }[] = [
      { name: "same answer", answer: "sent", log: ["draw sent"] },
      { name: "moved on", answer: "newer", log: ["draw sent", "draw newer"] },
      { name: "push meanwhile", push: "pushed", answer: "older", log: ["draw sent", "draw pushed"] },
      { name: "failure keeps the screen", answer: new Error("gone"), log: ["draw sent"] },
    ];
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    for (const c of cases) {
      const { loader, fetches, log } = setup();
      loader.receive("sent");
      const done = loader.confirm();
      if (c.push !== undefined) loader.receive(c.push);
      if (c.answer instanceof Error) fetches[0].reject(c.answer);
      else fetches[0].resolve(c.answer);
      await done;
      expect(log, c.name).toEqual(c.log);
    }
    expect(errors).toHaveBeenCalledTimes(1);
  });
});

describe("page start", () => {
  function start() {
    const bridge = installBridge();
    const root = document.createElement("div");
    root.id = "root";
    document.body.appendChild(root);
    return { bridge, root };
  }

  it("fetches on load, listens for pushes, and a push before the answer is not lost", async () => {
    const { bridge, root } = start();
    const answer = deferred<PageState>();
    bridge.answers.set("page_state", () => answer.promise);
    const page = startPage({ root, win: window });
    await page.listening;
    expect(bridge.calls).toEqual([{ command: "page_state" }]);
    expect(text(root)).toContain("Starting…");
    bridge.emit("shell://page-state", fixture("welcome"));
    answer.resolve(fixture("connection-lost"));
    await settle();
    expect(root.querySelector("h1")?.textContent).toBe("Welcome to Tessmerel");
    expect(root.dataset.page).toBe("welcome");
  });

  it("says once that its first screen is drawn: after a state or the failure card, not the waiting card", async () => {
    for (const outcome of ["state", "failure"] as const) {
      const { bridge, root } = start();
      const answer = deferred<PageState>();
      bridge.answers.set("page_state", () => answer.promise);
      const drawn = vi.fn();
      const page = startPage({ root, win: window, drawn });
      await page.listening;
      await settle();
      expect(text(root)).toContain("Starting…");
      expect(drawn).not.toHaveBeenCalled();
      if (outcome === "state") answer.resolve(fixture("notice"));
      else answer.reject(new Error("no state"));
      await settle();
      expect(drawn).toHaveBeenCalledTimes(1);
      expect(root.dataset.page).toBe(outcome === "state" ? "notice" : undefined);
      // Later screens are not first screens.
      bridge.emit("shell://page-state", fixture("welcome"));
      await settle();
      expect(root.dataset.page).toBe("welcome");
      expect(drawn).toHaveBeenCalledTimes(1);
      root.remove();
    }
  });

  it("a state pushed while the push listener is being registered is not lost", async () => {
    const { bridge, root } = start();
    bridge.answers.set("page_state", () => fixture("starting"));
    const registered = deferred<void>();
    const listen = async () => {
      await registered.promise;
      return async () => undefined;
    };
    const page = startPage({ root, win: window, listen });
    await settle();
    // The application's state moves on meanwhile; its push finds no listener yet.
    bridge.answers.set("page_state", () => fixture("welcome"));
    registered.resolve();
    await page.listening;
    await settle();
    expect(root.dataset.page).toBe("welcome");
  });

  it("shows the failure card when the fetch fails; Try again fetches again; a push replaces it", async () => {
    const { bridge, root } = start();
    bridge.fail("page_state", "not allowed");
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    startPage({ root, win: window });
    await settle();
    expect(root.querySelector("h1")?.textContent).toBe("Tessmerel couldn’t start");
    expect(root.querySelector('[role="alert"]')?.textContent).toBe(
      "The desktop page could not be loaded. Try again to reconnect.",
    );
    expect(document.activeElement).toBe(byText(root, "Try again"));
    bridge.answers.set("page_state", () => fixture("repair"));
    await press(root, "Try again");
    expect(bridge.calls.filter((c) => c.command === "page_state")).toHaveLength(2);
    expect(root.querySelector("h1")?.textContent).toBe("Tessmerel needs repair");

    bridge.fail("page_state", "not allowed");
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    await settle();
    expect(root.querySelector("h1")?.textContent).toBe("Tessmerel couldn’t start");
    bridge.emit("shell://page-state", fixture("blank"));
    expect(root.querySelector("h1")?.textContent).toBe("Tessmerel");
    expect(errors).toHaveBeenCalled();
  });

  // The element the application puts into the document it serves, written as it writes it.
  function sendWithDocument(json: string, attributes = 'type="application/json"') {
    const escaped = json.replace(/</g, "\\u003c").replace(/>/g, "\\u003e").replace(/&/g, "\\u0026");
    document.head.insertAdjacentHTML("beforeend", `<script ${attributes} id="${FIRST_STATE_ID}">${escaped}</script>`);
  }

  it("draws the state sent with the document before any fetch; the later fetch only confirms it", async () => {
    const { bridge, root } = start();
    const answer = deferred<PageState>();
    bridge.answers.set("page_state", () => answer.promise);
    sendWithDocument(JSON.stringify(fixture("welcome")));
    const page = startPage({ root, win: window });
    expect(root.querySelector("h1")?.textContent).toBe("Welcome to Tessmerel");
    expect(document.getElementById(FIRST_STATE_ID)).toBeNull();
    expect(text(root)).not.toContain("Starting…");
    await page.listening;
    expect(bridge.calls).toEqual([{ command: "page_state" }]);
    const screen = root.firstElementChild;
    answer.resolve(fixture("welcome"));
    await settle();
    // Unchanged: the screen is not built again (the focus and the status stay as they are).
    expect(root.firstElementChild).toBe(screen);
  });

  it("a state that moved on before the listener was registered is drawn from the confirming fetch", async () => {
    const { bridge, root } = start();
    bridge.answers.set("page_state", () => fixture("starting"));
    sendWithDocument(JSON.stringify(fixture("blank")));
    const page = startPage({ root, win: window });
    expect(root.dataset.page).toBe("blank");
    await page.listening;
    await settle();
    expect(root.dataset.page).toBe("starting");
  });

  it("hostile texts in the sent state are drawn as text", async () => {
    const { bridge, root } = start();
    const name = '</script><script>window.__ran = 1</script><!-- & "quoted" \u2028';
    const state = withView("open-folder", { state: "working", folderName: name });
    bridge.answers.set("page_state", () => state);
    sendWithDocument(JSON.stringify(state));
    startPage({ root, win: window });
    expect(root.querySelector("h1")?.textContent).toBe(`Opening ${name}`);
    expect((window as unknown as { __ran?: number }).__ran).toBeUndefined();
  });

  it("a sent state that cannot be read, or an element that is not a JSON script, is dropped and the page fetches", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    for (const [json, attributes] of [
      ["{not json", 'type="application/json"'],
      [JSON.stringify({ view: { page: "nonsense" } }), 'type="application/json"'],
      [JSON.stringify(fixture("welcome")), 'type="text/plain"'],
    ]) {
      const { bridge, root } = start();
      const answer = deferred<PageState>();
      bridge.answers.set("page_state", () => answer.promise);
      sendWithDocument(json, attributes);
      startPage({ root, win: window });
      expect(document.getElementById(FIRST_STATE_ID), json).toBeNull();
      await settle();
      expect(text(root), json).toContain("Starting…");
      answer.resolve(fixture("repair"));
      await settle();
      expect(root.dataset.page, json).toBe("repair");
      document.body.replaceChildren();
    }
    expect(errors).toHaveBeenCalledTimes(2);
  });

  it("redraws with the system appearance when it changes", async () => {
    const { bridge, root } = start();
    const listeners: (() => void)[] = [];
    const media = { matches: false, addEventListener: (_: string, fn: () => void) => listeners.push(fn) };
    vi.spyOn(window, "matchMedia").mockImplementation(() => media as unknown as MediaQueryList);
    bridge.answers.set("page_state", () => ({ ...fixture("blank"), theme: "dark" }));
    startPage({ root, win: window });
    await settle();
    expect(document.documentElement.getAttribute("data-ds-theme")).toBe("indigo");
    media.matches = true;
    listeners.forEach((fn) => fn());
    expect(document.documentElement.getAttribute("data-ds-theme")).toBe("paper");
  });

  it("a fragment change fetches again", async () => {
    const { bridge, root } = start();
    bridge.answers.set("page_state", () => fixture("starting"));
    startPage({ root, win: window });
    await settle();
    bridge.answers.set("page_state", () => fixture("open-folder"));
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    await settle();
    expect(root.dataset.page).toBe("open-folder");
  });

  it("ignores a malformed push and shows the failure card for a malformed answer", async () => {
    const { bridge, root } = start();
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    bridge.answers.set("page_state", () => ({ theme: null, view: { page: "nonsense" } }));
    startPage({ root, win: window });
    await settle();
    expect(root.querySelector("h1")?.textContent).toBe("Tessmerel couldn’t start");
    bridge.emit("shell://page-state", fixture("welcome"));
    bridge.emit("shell://page-state", { view: { page: "starting" } });
    bridge.emit("shell://page-state", "{not json");
    expect(root.querySelector("h1")?.textContent).toBe("Welcome to Tessmerel");
    // The same state as JSON text is accepted.
    bridge.emit("shell://page-state", JSON.stringify(fixture("blank")));
    expect(root.querySelector("h1")?.textContent).toBe("Tessmerel");
    expect(errors).toHaveBeenCalledTimes(3);
  });

  it("a screen that cannot be drawn from its state shows the failure card instead of breaking the page", () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const broken = withView("settings", { settings: { updates: {} } });
    const { root } = draw(broken);
    expect(root.querySelector("h1")?.textContent).toBe("Tessmerel couldn’t start");
    expect(errors).toHaveBeenCalled();
  });
});

describe("waiting card", () => {
  it("is the busy product card; only the first one plays the entering animation", () => {
    const { root, frame } = mount();
    frame.showWaiting();
    expect(root.querySelector("h1")?.textContent).toBe("Tessmerel");
    expect(root.querySelector('[role="status"]')?.textContent).toBe("Starting…");
    expect(root.querySelector("main")?.getAttribute("aria-busy")).toBe("true");
    expect(root.querySelector(".ds-mark")?.getAttribute("class")).toBe("ds-mark is-busy is-entering");
    frame.showWaiting();
    expect(root.querySelector(".ds-mark")?.getAttribute("class")).toBe("ds-mark is-busy");
    expect(root.querySelector("[data-tessmerel-drag-region]")?.childNodes).toHaveLength(0);
  });
});

describe("theme", () => {
  it.each([
    ["paper", false, "paper"],
    ["dark-indigo", true, "dark-indigo"],
    ["graphite", true, "graphite"],
    ["indigo", true, "indigo"],
    ["dark", true, "paper"],
    ["dark", false, "indigo"],
    [null, true, "paper"],
    ["Paper", false, "indigo"],
  ] as const)("state theme %s, system light %s → %s", (theme, light, expected) => {
    const { frame } = mount({ prefersLight: light });
    frame.redraw({ ...fixture("blank"), theme });
    expect(document.documentElement.getAttribute("data-ds-theme")).toBe(expected);
    expect(localStorage.getItem("tessmerel.desktop.theme")).toBe(expected);
  });

  it("sets the platform and page on the root and survives storage that throws", () => {
    const mounted = mount();
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    mounted.frame.redraw(fixture("welcome"));
    expect(document.documentElement.getAttribute("data-ds-theme")).toBe("paper");
    expect([mounted.root.dataset.platform, mounted.root.dataset.page]).toEqual(["linux", "welcome"]);
  });
});

describe("focus and announcements", () => {
  it("the same state twice: the status is announced once and the focus stays", () => {
    const mounted = mount();
    const state = withView("update-required", { working: false, progress: "Installing tessmerel 1.9.0…", error: "x" });
    mounted.frame.redraw(state);
    byText(mounted.root, "Try again").focus();
    mounted.frame.redraw(state);
    expect(mounted.root.querySelectorAll('[role="status"]')).toHaveLength(0);
    expect(text(mounted.root)).toContain("Installing tessmerel 1.9.0…");
    expect(document.activeElement).toBe(byText(mounted.root, "Try again"));
    // A new status text is announced again.
    mounted.frame.redraw(withView("update-required", { progress: "Checking tessmerel 1.9.0…" }, state));
    expect(mounted.root.querySelectorAll('[role="status"]')).toHaveLength(1);
  });

  it("a new screen focuses its focus-marked control: starting to welcome focuses Get started", () => {
    const mounted = mount();
    mounted.frame.redraw(withView("starting", { error: undefined }));
    mounted.frame.redraw(fixture("welcome"));
    expect(document.activeElement).toBe(byText(mounted.root, "Get started"));
  });

  it("without a focus mark a new screen focuses the first enabled action", () => {
    const mounted = mount();
    mounted.frame.redraw(withView("service-stopped", { working: true }));
    expect(document.activeElement).toBe(byText(mounted.root, "Show logs"));
  });

  it("a new screen without a control keeps the focus the page had on its title, never on the body", async () => {
    const mounted = mount();
    // The start failed; "Try again", pressed, starts it again: a screen with no control at all,
    // whose steps are redrawn as they go. Its title has the focus all along, out of the Tab order.
    mounted.frame.redraw(withView("starting", { update: undefined }));
    const retry = byText(mounted.root, "Try again");
    expect(document.activeElement).toBe(retry);
    await press(mounted.root, "Try again");
    mounted.frame.redraw(withView("starting", { error: undefined, errorDetail: undefined }));
    const title = mounted.root.querySelector("h1.ds-title") as HTMLElement;
    expect([document.activeElement, title.textContent, title.tabIndex]).toEqual([title, "Getting Tessmerel ready", -1]);
    mounted.frame.redraw(withView("starting", { error: undefined, errorDetail: undefined, steps: [] }));
    expect(document.activeElement).toBe(title);
    // It fails again: "Try again" takes the focus back.
    mounted.frame.redraw(withView("starting", { update: undefined }));
    expect(document.activeElement).toBe(byText(mounted.root, "Try again"));

    // A page nobody had put the focus in keeps it where it is.
    const quiet = mount();
    (document.activeElement as HTMLElement | null)?.blur();
    quiet.frame.redraw(withView("starting", { error: undefined }));
    expect(document.activeElement).toBe(document.body);
  });

  it("within the same screen the focus returns by id, else by button text, else stays put", () => {
    const mounted = mount();
    mounted.frame.redraw(fixture("settings"));
    (mounted.root.querySelector("#settings-stop-on-quit") as HTMLElement).focus();
    mounted.frame.redraw(fixture("settings"));
    expect(document.activeElement?.id).toBe("settings-stop-on-quit");

    mounted.frame.redraw(fixture("connection-lost"));
    byText(mounted.root, "Use This machine").focus();
    mounted.frame.redraw(withView("connection-lost", { error: "other" }));
    expect(document.activeElement).toBe(byText(mounted.root, "Use This machine"));
  });

  it("a screen with another page key moves the focus even when the page is the same", () => {
    const mounted = mount();
    mounted.frame.redraw(withView("open-folder", { state: "choose" }));
    expect(document.activeElement?.textContent).toBe("Open folder…");
    mounted.frame.redraw(withView("open-folder", { state: "error" }));
    expect(document.activeElement?.textContent).toBe("Choose another folder");
  });

  it("agents: when a stopped agent's Stop button goes, its Show button takes the focus", () => {
    const mounted = mount();
    const first = fixture("agents");
    mounted.frame.redraw(first);
    (mounted.root.querySelector("#stop-a1") as HTMLElement).focus();
    const next = structuredClone(first);
    next.view.spaces[0].agents[0].state = "stopping";
    mounted.frame.redraw(next);
    expect(document.activeElement?.id).toBe("show-a1");
  });

  it("agents: when the focused agent left, the focus-marked control takes it", () => {
    const mounted = mount();
    const first = fixture("agents");
    mounted.frame.redraw(first);
    (mounted.root.querySelector("#show-a5") as HTMLElement).focus();
    const next = structuredClone(first);
    next.view.spaces = next.view.spaces.filter((space) => space.name !== "Other");
    mounted.frame.redraw(next);
    expect(document.activeElement?.textContent).toBe("Close");
  });
});

describe("notice height report", () => {
  class FakeObserver {
    static last: FakeObserver | null = null;
    observed: Element[] = [];
    disconnected = false;
    constructor(readonly callback: ResizeObserverCallback) {
      FakeObserver.last = this;
    }
    observe(target: Element) {
      this.observed.push(target);
    }
    unobserve() {}
    disconnect() {
      this.disconnected = true;
    }
    fire() {
      this.callback([], this as unknown as ResizeObserver);
    }
  }

  function heights(screen: number, body: number) {
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const height = this === document.body ? body : screen;
      return { height, width: 400, top: 0, left: 0, right: 400, bottom: height, x: 0, y: 0, toJSON() {} } as DOMRect;
    });
  }

  it("sends the whole height when it changes and is above zero", async () => {
    const mounted = mount({ ResizeObserver: FakeObserver as unknown as typeof ResizeObserver });
    mounted.frame.redraw(fixture("notice"));
    const observer = FakeObserver.last!;
    expect(observer.observed).toEqual([mounted.root.firstElementChild, document.body]);
    heights(137.2, 90);
    observer.fire();
    heights(137.9, 120);
    observer.fire();
    heights(0, 0);
    observer.fire();
    heights(80, 150.5);
    observer.fire();
    await settle();
    expect(mounted.bridge.calls.filter((c) => c.command === "fit_notice")).toEqual([
      { command: "fit_notice", args: { height: 138 } },
      { command: "fit_notice", args: { height: 151 } },
    ]);
  });

  it("a hidden window, whose observer waits for its first frame, reports the height with the screen", async () => {
    const visibility = vi.spyOn(document, "visibilityState", "get");
    try {
      const mounted = mount({ ResizeObserver: FakeObserver as unknown as typeof ResizeObserver });
      visibility.mockReturnValue("hidden");
      heights(137.2, 90);
      mounted.frame.redraw(fixture("notice"));
      await settle();
      const fits = () => mounted.bridge.calls.filter((c) => c.command === "fit_notice");
      expect(fits()).toEqual([{ command: "fit_notice", args: { height: 138 } }]);
      // Shown, the observer's first report of the same height sends nothing more, and a
      // visible window's redraw leaves the measuring to the observer.
      visibility.mockReturnValue("visible");
      FakeObserver.last!.fire();
      heights(140, 90);
      mounted.frame.redraw(fixture("notice"));
      await settle();
      expect(fits()).toEqual([{ command: "fit_notice", args: { height: 138 } }]);
      // Hidden again with the same height (a page made ahead, drawn anew for the window that
      // has just taken it at its estimated height): the height goes again.
      visibility.mockReturnValue("hidden");
      heights(137.2, 90);
      mounted.frame.redraw(fixture("notice"));
      await settle();
      expect(fits()).toEqual([
        { command: "fit_notice", args: { height: 138 } },
        { command: "fit_notice", args: { height: 138 } },
      ]);
    } finally {
      visibility.mockRestore();
    }
  });

  it("a redraw replaces the observer; other pages have none; a failed report is ignored", async () => {
    const mounted = mount({ ResizeObserver: FakeObserver as unknown as typeof ResizeObserver });
    mounted.bridge.fail("fit_notice", "wrong window");
    mounted.frame.redraw(fixture("notice"));
    const first = FakeObserver.last!;
    heights(60, 60);
    first.fire();
    await settle();
    mounted.frame.redraw(fixture("notice"));
    expect(first.disconnected).toBe(true);
    const second = FakeObserver.last!;
    expect(second).not.toBe(first);
    mounted.frame.redraw(fixture("welcome"));
    expect(second.disconnected).toBe(true);
    expect(FakeObserver.last).toBe(second);
  });
});
