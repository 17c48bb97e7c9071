import { describe, expect, it, vi } from "vitest";
import { commands } from "../src/bridge";
import type { UpdatesView } from "../src/types";
import {
  actionTexts,
  byText,
  draw,
  fixture,
  hasFocusMark,
  isPrimary,
  press,
  settle,
  text,
  withView,
} from "./helpers";

const heading = (root: HTMLElement) => root.querySelector("h1")?.textContent;
const statuses = (root: HTMLElement) =>
  Array.from(root.querySelectorAll('[role="status"]')).map((el) => el.textContent);
const alerts = (root: HTMLElement) => Array.from(root.querySelectorAll('[role="alert"]')).map((el) => el.textContent);
const busy = (root: HTMLElement) => root.querySelector("main")?.getAttribute("aria-busy");

function updates(status: UpdatesView["status"], working = false): UpdatesView {
  return { appVersion: "0.4.2", autoDownload: true, status, working };
}

describe("blank page", () => {
  it("is a busy card with the product name and the starting status", () => {
    const { root } = draw(fixture("blank"));
    expect(heading(root)).toBe("Tessmerel");
    expect(busy(root)).toBe("true");
    expect(statuses(root)).toEqual(["Starting…"]);
    expect(root.querySelectorAll("button")).toHaveLength(0);
  });
});

describe("welcome page", () => {
  it("shows its texts, the found tool and the path box split around the command", () => {
    const { root } = draw(fixture("welcome"));
    expect(heading(root)).toBe("Welcome to Tessmerel");
    expect(text(root)).toContain("Tessmerel runs on your computer. No account needed.");
    expect(text(root)).toContain("Found tessmerel 1.7.3 (npm). The app will keep its own up-to-date copy.");
    expect(text(root)).toContain(
      "Tessmerel shares anonymous usage data. Never names, paths or content. You can turn it off in Settings. Learn more",
    );
    const label = root.querySelector("label.ds-check")!;
    expect(label.textContent).toBe("Add the tessmerel command to my terminal");
    expect(label.querySelector("code")?.textContent).toBe("tessmerel");
    expect((root.querySelector('input[type="checkbox"]') as HTMLInputElement).checked).toBe(true);
  });

  it("sends the state of the path box with Get started, and Learn more opens the telemetry link", async () => {
    const mounted = draw(withView("welcome", { existingCli: undefined }));
    const { root, bridge } = mounted;
    expect(text(root)).not.toContain("Found");
    const getStarted = byText(root, "Get started");
    expect(isPrimary(getStarted) && hasFocusMark(getStarted)).toBe(true);
    (root.querySelector('input[type="checkbox"]') as HTMLInputElement).click();
    await press(root, "Get started");
    await press(root, "Learn more");
    expect(bridge.actions()).toEqual([
      { command: "welcome_continue", args: { addToPath: false } },
      { command: "open_link", args: { link: "telemetry" } },
    ]);
  });
});

describe("starting page", () => {
  it("without an error is a busy progress list and ignores the update block", () => {
    const state = withView("starting", { error: undefined, errorDetail: undefined });
    const { root } = draw(state);
    expect(heading(root)).toBe("Getting Tessmerel ready");
    expect(busy(root)).toBe("true");
    expect(root.querySelectorAll("button")).toHaveLength(0);
    expect(text(root)).not.toContain("is ready and may fix this");
    const list = root.querySelector("ul")!;
    expect(list.getAttribute("aria-label")).toBe("Progress");
    expect(list.closest('[role="status"]')).not.toBeNull();
    expect(Array.from(list.querySelectorAll("li")).map((li) => li.textContent)).toEqual([
      "✓Checking the command-line tool (done)",
      "✕Starting the local service… (failed)",
      "○Opening the workbench (to do)",
    ]);
    const mark = list.querySelector(".ds-step__mark")!;
    expect(mark.getAttribute("aria-hidden")).toBe("true");
  });

  it("with an error and a ready update offers the restart first and keeps Try again plain", async () => {
    const { root, bridge } = draw(fixture("starting"));
    expect(heading(root)).toBe("Tessmerel couldn’t start");
    expect(busy(root)).toBe("false");
    expect(alerts(root)).toEqual(["`tessmerel daemon start` failed (exit 1)."]);
    expect(text(root)).toContain("Tessmerel 0.5.0 is ready and may fix this.");
    expect(actionTexts(root)).toEqual(["Restart to update", "Try again", "See error", "Copy error"]);
    const restart = byText(root, "Restart to update");
    const retry = byText(root, "Try again");
    expect([isPrimary(restart), hasFocusMark(restart)]).toEqual([true, true]);
    expect([isPrimary(retry), hasFocusMark(retry)]).toEqual([false, false]);
    expect(document.activeElement).toBe(restart);
    await press(root, "Restart to update");
    await press(root, "Try again");
    expect(bridge.actions().map((c) => c.command)).toEqual(["restart_to_update", "retry_boot"]);
  });

  it.each([
    ["downloading", updates({ state: "downloading", version: "0.5.0", percent: 42 }), "Downloading Tessmerel 0.5.0 · 42%", []],
    ["checking", updates({ state: "available", version: "0.5.0" }, true), "Checking for a newer version…", []],
    ["available", updates({ state: "available", version: "0.5.0" }), "Tessmerel 0.5.0 is available and may fix this.", ["Download update"]],
    ["up to date", updates({ state: "up-to-date" }), "You have the latest version (0.4.2).", []],
    ["not configured", updates({ state: "not-configured" }), "This copy can’t update itself.", ["Download from tessmerel.dev"]],
    ["failed", updates({ state: "failed", message: "feed unreachable" }), "Couldn’t check for updates: feed unreachable", ["Check again"]],
    ["install failed", updates({ state: "failed", message: "disk full", installVersion: "0.5.0" }), "Tessmerel 0.5.0 couldn’t be installed: disk full", ["Check again"]],
  ])("update block %s: body and the place of its action", (_name, update, body, blockAction) => {
    const { root } = draw(withView("starting", { errorDetail: undefined, update }));
    expect(text(root)).toContain(body);
    const offers = blockAction[0] === "Download update";
    expect(actionTexts(root)).toEqual(offers ? [...blockAction, "Try again"] : ["Try again", ...blockAction]);
    expect(isPrimary(byText(root, "Try again"))).toBe(!offers);
  });

  it("the update block's actions call their commands", async () => {
    const cases: [UpdatesView, string, object][] = [
      [updates({ state: "available", version: "0.5.0" }), "Download update", { command: "download_update" }],
      [updates({ state: "not-configured" }), "Download from tessmerel.dev", { command: "open_link", args: { link: "download" } }],
      [updates({ state: "failed", message: "x" }), "Check again", { command: "check_for_updates" }],
    ];
    for (const [update, label, call] of cases) {
      const { root, bridge } = draw(withView("starting", { update }));
      await press(root, label);
      expect(bridge.actions()).toEqual([call]);
    }
  });

  it("error details: toggle, copy, and the fallback when the clipboard refuses", async () => {
    const { root } = draw(fixture("starting"));
    const region = root.querySelector("pre")!;
    expect(region.hidden).toBe(true);
    expect(region.getAttribute("aria-label")).toBe("Error details");
    expect(region.textContent).toBe("Error: port 4100 is already in use\n    at listen (daemon.js:88)");
    const toggle = byText(root, "See error");
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    await press(root, "See error");
    expect(region.hidden).toBe(false);
    expect(toggle.textContent).toBe("Hide error");
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    await press(root, "Hide error");
    expect(region.hidden).toBe(true);

    // jsdom has no clipboard: copying fails, says so and opens the region.
    await press(root, "Copy error");
    expect(text(root)).toContain("Couldn’t copy. Select the text above and copy it.");
    expect(region.hidden).toBe(false);

    const written: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (value: string) => void written.push(value) },
    });
    try {
      await press(root, "Copy error");
      expect(written).toEqual([region.textContent]);
      expect(text(root)).toContain("Error copied.");
    } finally {
      delete (navigator as { clipboard?: unknown }).clipboard;
    }
  });

  it("a failed command shows its text in the card, replacing the previous failure, and re-enables the button", async () => {
    const { root, bridge } = draw(withView("starting", { update: undefined }));
    bridge.fail("retry_boot", "The boot is already running.");
    await press(root, "Try again");
    bridge.fail("retry_boot", "");
    await press(root, "Try again");
    const lines = alerts(root);
    expect(lines).toEqual(["`tessmerel daemon start` failed (exit 1).", "Something went wrong."]);
    expect(byText(root, "Try again").disabled).toBe(false);
  });

  it.each([
    ["with the focus: it keeps the focus, marked disabled", true],
    ["without the focus: plainly disabled", false],
  ])("a button is disabled while its command runs, %s", async (_, focused) => {
    const { root, bridge } = draw(withView("starting", { update: undefined }));
    let release!: () => void;
    bridge.answers.set("retry_boot", () => new Promise<void>((resolve) => (release = resolve)));
    const retry = byText(root, "Try again");
    if (focused) retry.focus();
    else retry.blur();
    retry.click();
    await settle();
    expect([retry.disabled, retry.getAttribute("aria-disabled"), document.activeElement === retry]).toEqual(
      focused ? [false, "true", true] : [true, null, false],
    );
    retry.click();
    release();
    await settle();
    expect([retry.disabled, retry.hasAttribute("aria-disabled")]).toEqual([false, false]);
    expect(bridge.actions()).toHaveLength(1);
  });
});

describe("open-folder page", () => {
  it("consent: texts with code words and its three actions", async () => {
    const { root, bridge } = draw(fixture("open-folder"));
    expect(heading(root)).toBe("Set up Tessmerel in web-app?");
    const lede = root.querySelector(".ds-lede")!;
    expect(lede.textContent).toBe(
      "This adds tessmerel.json, .tessmerel/ and agent instruction files (AGENTS.md, CLAUDE.md). Nothing else changes.",
    );
    expect(Array.from(lede.querySelectorAll("code")).map((c) => c.textContent)).toEqual([
      "tessmerel.json",
      ".tessmerel/",
      "AGENTS.md",
      "CLAUDE.md",
    ]);
    expect(actionTexts(root)).toEqual(["Set up", "Choose another folder", "Skip"]);
    expect(isPrimary(byText(root, "Set up"))).toBe(true);
    for (const label of ["Set up", "Choose another folder", "Skip"]) await press(root, label);
    expect(bridge.actions().map((c) => c.command)).toEqual(["init_folder", "open_folder", "skip_open_folder"]);
  });

  it.each([
    [{ state: "working", folderName: undefined }, "Opening this folder", ["One moment…"], [], []],
    [{ state: "working", message: "Registering web-app…" }, "Opening web-app", ["Registering web-app…"], [], []],
    [{ state: "error", folderName: undefined }, "That folder couldn’t be opened", [], ["Tessmerel could not add this folder."], ["Choose another folder", "Skip"]],
    [{ state: "error", message: "Not a folder." }, "That folder couldn’t be opened", [], ["Not a folder."], ["Choose another folder", "Skip"]],
    [{ state: "choose" }, "Open a folder", [], [], ["Open folder…", "Skip"]],
  ])("%o", (changes, title, status, errors, actions) => {
    const { root } = draw(withView("open-folder", changes));
    expect(heading(root)).toBe(title);
    expect(statuses(root)).toEqual(status);
    expect(alerts(root)).toEqual(errors);
    expect(actionTexts(root)).toEqual(actions);
    if (actions.length) expect(isPrimary(byText(root, actions[0]))).toBe(true);
  });

  it("choose: the lede names the menu path", () => {
    const { root } = draw(withView("open-folder", { state: "choose" }));
    expect(text(root)).toContain(
      "Pick the project you want to work on. You can open others later from File → Open Folder.",
    );
  });
});

describe("signing-in page", () => {
  it("waits for the browser; Copy link copies the address", async () => {
    const written: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (value: string) => void written.push(value) },
    });
    try {
      const { root, bridge } = draw(fixture("signing-in"));
      expect(heading(root)).toBe("Finish signing in in your browser");
      expect(text(root)).toContain(
        "Your browser opened Tessmerel’s sign-in page. When you approve, Tessmerel opens your organisation here.",
      );
      expect(statuses(root)[0]).toBe("Waiting for your browser…");
      expect(actionTexts(root)).toEqual(["Cancel", "Copy link"]);
      await press(root, "Copy link");
      expect(written).toEqual(["https://app.tessmerel.dev/authorize?code=K7QX-2M9D"]);
      expect(text(root)).toContain("Link copied. Paste it into your browser.");
      expect((root.querySelector(".ds-field-row") as HTMLElement).hidden).toBe(true);
      await press(root, "Cancel");
      expect(bridge.actions()).toEqual([{ command: "cancel_sign_in" }]);
    } finally {
      delete (navigator as { clipboard?: unknown }).clipboard;
    }
  });

  it("when the clipboard refuses, says so and shows the address field", async () => {
    const { root } = draw(fixture("signing-in"));
    await press(root, "Copy link");
    expect(text(root)).toContain("Copy the link below.");
    const row = root.querySelector(".ds-field-row") as HTMLElement;
    expect(row.hidden).toBe(false);
    expect(row.textContent).toContain("Sign-in link");
    expect((row.querySelector("input") as HTMLInputElement).value).toBe(
      "https://app.tessmerel.dev/authorize?code=K7QX-2M9D",
    );
  });

  it("without an address says the browser is opening and cannot copy", () => {
    const { root } = draw(withView("signing-in", { authorizeUrl: undefined }));
    expect(statuses(root)[0]).toBe("Opening your browser…");
    expect(byText(root, "Copy link").disabled).toBe(true);
  });

  it("with an error offers to try again or cancel", async () => {
    const { root, bridge } = draw(withView("signing-in", { error: "The browser sign-in timed out." }));
    expect(heading(root)).toBe("Sign-in didn’t finish");
    expect(alerts(root)).toEqual(["The browser sign-in timed out."]);
    expect(actionTexts(root)).toEqual(["Try again", "Cancel"]);
    await press(root, "Try again");
    expect(bridge.actions()).toEqual([{ command: "sign_in" }]);
  });
});

describe("service-stopped page", () => {
  it("idle with an error: restart, error details and logs", async () => {
    const { root, bridge } = draw(fixture("service-stopped"));
    expect(heading(root)).toBe("The local service stopped");
    expect(text(root)).toContain("Tessmerel’s local service isn’t answering. Your work is safe on disk.");
    expect(alerts(root)).toEqual(["The local service stopped answering."]);
    expect(actionTexts(root)).toEqual(["Restart", "See error", "Copy error", "Show logs"]);
    await press(root, "Restart");
    await press(root, "Show logs");
    expect(bridge.actions().map((c) => c.command)).toEqual(["restart_service", "show_logs"]);
  });

  it("working: busy, restarting, Restart disabled, no error details", () => {
    const { root } = draw(withView("service-stopped", { working: true }));
    expect(busy(root)).toBe("true");
    expect(statuses(root)).toEqual(["Restarting…"]);
    expect(byText(root, "Restart").disabled).toBe(true);
    expect(root.querySelector("pre")).toBeNull();
    expect(actionTexts(root)).toEqual(["Restart", "Show logs"]);
  });

  it("shows the failure of Show logs in the card", async () => {
    const { root, bridge } = draw(fixture("service-stopped"));
    bridge.fail("show_logs", "Tessmerel doesn’t know where the logs are yet.");
    await press(root, "Show logs");
    expect(alerts(root)).toContain("Tessmerel doesn’t know where the logs are yet.");
  });
});

describe("update-required page", () => {
  it("tool variant while working: progress line and no actions", () => {
    const { root } = draw(fixture("update-required"));
    expect(heading(root)).toBe("Tessmerel needs a newer command-line tool");
    expect(text(root)).toContain("The app is updating it now. This takes a moment.");
    expect(busy(root)).toBe("true");
    expect(statuses(root)).toEqual(["Installing tessmerel 1.9.0…"]);
    expect(actionTexts(root)).toEqual([]);
  });

  it("tool variant after a failure offers Try again", async () => {
    const { root, bridge } = draw(withView("update-required", { working: false, progress: undefined, error: "No network." }));
    expect(alerts(root)).toEqual(["No network."]);
    await press(root, "Try again");
    expect(bridge.actions()).toEqual([{ command: "update_cli" }]);
  });

  it("app variant: update the app or download it", async () => {
    const { root, bridge } = draw(withView("update-required", { variant: "app", working: false, progress: undefined }));
    expect(heading(root)).toBe("Update the app to keep using it");
    expect(text(root)).toContain(
      "The command-line tool on this computer is newer than this version of the Tessmerel app understands.",
    );
    expect(actionTexts(root)).toEqual(["Update the app", "Download from tessmerel.dev"]);
    await press(root, "Update the app");
    await press(root, "Download from tessmerel.dev");
    expect(bridge.actions()).toEqual([{ command: "update_app" }, { command: "open_link", args: { link: "download" } }]);
    const working = draw(withView("update-required", { variant: "app", working: true })).root;
    expect(byText(working, "Update the app").disabled).toBe(true);
  });
});

describe("repair page", () => {
  it("without a shipped tool and a not-configured update: download first, no repeated download offer", async () => {
    const { root, bridge } = draw(fixture("repair"));
    expect(heading(root)).toBe("Tessmerel needs repair");
    expect(text(root)).toContain("The tessmerel command-line tool is missing from this computer.");
    const noteLine = Array.from(root.querySelectorAll(".ds-note")).find((n) => n.querySelector("code"))!;
    expect(noteLine.textContent).toBe(
      "This copy of the app doesn’t include the command-line tool. Download Tessmerel again, or set TESSMEREL_DESKTOP_CLI when developing.",
    );
    expect(noteLine.querySelector("code")?.textContent).toBe("TESSMEREL_DESKTOP_CLI");
    expect(text(root)).toContain("This copy can’t update itself.");
    expect(actionTexts(root)).toEqual(["Download Tessmerel", "Try again"]);
    expect(isPrimary(byText(root, "Download Tessmerel"))).toBe(true);
    await press(root, "Download Tessmerel");
    await press(root, "Try again");
    expect(bridge.actions()).toEqual([{ command: "open_link", args: { link: "download" } }, { command: "retry_boot" }]);
  });

  it("without a shipped tool and an available update: the download of the update comes first", () => {
    const { root } = draw(withView("repair", { update: updates({ state: "available", version: "0.5.0" }) }));
    expect(actionTexts(root)).toEqual(["Download update", "Download Tessmerel", "Try again"]);
    expect(isPrimary(byText(root, "Download Tessmerel"))).toBe(false);
  });

  it("with a shipped tool: reinstall, busy while working, no update block while working", async () => {
    const base = withView("repair", {
      reason: "damaged",
      canReinstall: true,
      error: undefined,
      update: updates({ state: "failed", message: "offline" }),
    });
    const idle = draw(base);
    expect(text(idle.root)).toContain("The tessmerel command-line tool on this computer isn’t responding.");
    expect(actionTexts(idle.root)).toEqual(["Reinstall from the app", "Check again"]);
    await press(idle.root, "Reinstall from the app");
    expect(idle.bridge.actions()).toEqual([{ command: "repair" }]);

    const working = draw(withView("repair", { working: true }, base)).root;
    expect(busy(working)).toBe("true");
    expect(statuses(working)).toEqual(["Reinstalling…"]);
    expect(text(working)).not.toContain("Couldn’t check for updates");
    expect(actionTexts(working)).toEqual(["Reinstall from the app"]);
    expect(byText(working, "Reinstall from the app").disabled).toBe(true);
  });
});

describe("connection-lost page", () => {
  it("idle: try again or go back to this machine", async () => {
    const { root, bridge } = draw(fixture("connection-lost"));
    expect(heading(root)).toBe("Can’t reach build-box");
    expect(text(root)).toContain(
      "This computer can’t show build-box right now. Agents already running there are not stopped.",
    );
    expect(alerts(root)).toEqual(["ssh: connect to host build-box port 22: Connection refused"]);
    expect(actionTexts(root)).toEqual(["Try again", "Use This machine"]);
    await press(root, "Try again");
    await press(root, "Use This machine");
    expect(bridge.actions()).toEqual([{ command: "retry_connection" }, { command: "connect", args: { id: "local" } }]);
  });

  it("working: connecting, with this machine as the way out", () => {
    const { root } = draw(withView("connection-lost", { working: true, error: undefined }));
    expect(heading(root)).toBe("Connecting to build-box…");
    expect(text(root)).toContain("Reaching it over SSH and starting Tessmerel there.");
    expect(statuses(root)).toEqual(["One moment…"]);
    expect(actionTexts(root)).toEqual(["Use This machine"]);
    expect(isPrimary(byText(root, "Use This machine"))).toBe(true);
  });

  it("inserts a label as text, never as markup", () => {
    const { root } = draw(withView("connection-lost", { label: "<img src=x onerror=alert(1)>" }));
    expect(heading(root)).toBe("Can’t reach <img src=x onerror=alert(1)>");
    expect(root.querySelector("img")).toBeNull();
  });
});

describe("page-lost page", () => {
  it("ended: reloads the last place, or opens This machine's workbench through a link", async () => {
    const goTo = vi.spyOn(commands, "goTo").mockResolvedValue(undefined);
    const { root, bridge } = draw(fixture("page-lost"));
    expect(heading(root)).toBe("This page can’t be shown");
    expect(text(root)).toContain("It stopped working more than once, so Tessmerel didn’t load it again.");
    expect(actionTexts(root)).toEqual(["Reload the last page", "Use This machine"]);
    const reload = byText(root, "Reload the last page");
    expect(isPrimary(reload) && hasFocusMark(reload)).toBe(true);
    expect(isPrimary(byText(root, "Use This machine"))).toBe(false);
    await press(root, "Reload the last page");
    await press(root, "Use This machine");
    expect(goTo.mock.calls).toEqual([
      ["http://127.0.0.1:4100/o/acme/projects?q=a%20b"],
      ["tessmerel://open?path=%2Fo%2Facme"],
    ]);
    expect(bridge.actions()).toEqual([]);
  });

  it("refused, with no place to go back to: This machine is the one way back", async () => {
    const goTo = vi.spyOn(commands, "goTo").mockResolvedValue(undefined);
    const { root } = draw(withView("page-lost", { reason: "refused", lastPlace: undefined, workbenchPath: "/" }));
    expect(text(root)).toContain("It was sent somewhere Tessmerel doesn’t show in this window.");
    expect(actionTexts(root)).toEqual(["Use This machine"]);
    const thisMachine = byText(root, "Use This machine");
    expect(isPrimary(thisMachine) && hasFocusMark(thisMachine)).toBe(true);
    await press(root, "Use This machine");
    expect(goTo.mock.calls).toEqual([["tessmerel://open?path=%2F"]]);
  });
});
