import { describe, expect, it } from "vitest";
import type { SettingsValues, UpdatesView } from "../src/types";
import { byText, draw, fixture, press, settle, text } from "./helpers";

function settingsWith(changes: Partial<SettingsValues>, updates?: Partial<UpdatesView>) {
  const state = fixture("settings");
  state.view.settings = { ...state.view.settings, ...changes };
  if (updates) state.view.settings.updates = { ...state.view.settings.updates, ...updates };
  for (const [key, value] of Object.entries(changes)) {
    if (value === undefined) delete (state.view.settings as unknown as Record<string, unknown>)[key];
  }
  return state;
}

const legends = (root: HTMLElement) => Array.from(root.querySelectorAll("legend")).map((l) => l.textContent);
const box = (root: HTMLElement, id: string) => root.querySelector(`#${id}`) as HTMLInputElement;
const updatesGroup = (root: HTMLElement) => root.querySelector("fieldset")!;
const statusText = (root: HTMLElement) => updatesGroup(root).querySelector('[role="status"]')?.textContent;

function toggle(input: HTMLInputElement): void {
  input.checked = !input.checked;
  input.dispatchEvent(new Event("change"));
}

describe("settings screen", () => {
  it("draws every group with its values and focuses the automatic-download box", () => {
    const { root } = draw(fixture("settings"));
    expect(root.querySelector("h1")?.textContent).toBe("Settings");
    expect(legends(root)).toEqual(["Updates", "Notifications", "Local service", "Terminal", "Privacy"]);
    expect(updatesGroup(root).querySelector(".ds-version")?.textContent).toBe("Tessmerel 0.4.2 · tessmerel 1.8.0");
    expect(box(root, "settings-auto-download").checked).toBe(true);
    expect(box(root, "settings-notifications").checked).toBe(true);
    expect(box(root, "settings-stop-on-quit").checked).toBe(false);
    expect(document.activeElement).toBe(box(root, "settings-auto-download"));
    expect(text(root)).toContain("Stop the local service when I quit Tessmerel");
    expect(text(root)).toContain(
      "While Tessmerel is in the background: a plan, questions or a check-in waiting on you, a mention or an assignment.",
    );
    expect(text(root)).toContain("Off by default: agents in your terminals keep using the local service after the app quits.");
    expect(text(root)).toContain("Tessmerel then asks once to restart. Off: it tells you a new version exists and waits.");

    const select = root.querySelector("select") as HTMLSelectElement;
    expect(Array.from(select.options).map((o) => [o.value, o.textContent])).toEqual([
      ["auto", "The app, when it is installed"],
      ["desktop", "Always the app"],
      ["browser", "Always the browser"],
    ]);
    expect(select.value).toBe("desktop");
    const label = root.querySelector('label[for="settings-ui-open"]')!;
    expect(label.textContent).toBe("tessmerel ui opens");
    expect(label.querySelector("code")?.textContent).toBe("tessmerel ui");
  });

  it("each control sends a patch with exactly one key; a failed patch is ignored", async () => {
    const { root, bridge } = draw(fixture("settings"));
    bridge.fail("update_settings", "duplicate field `uiOpen`");
    toggle(box(root, "settings-auto-download"));
    toggle(box(root, "settings-notifications"));
    toggle(box(root, "settings-stop-on-quit"));
    const select = root.querySelector("select") as HTMLSelectElement;
    select.value = "browser";
    select.dispatchEvent(new Event("change"));
    await settle();
    expect(bridge.actions()).toEqual([
      { command: "update_settings", args: { patch: { autoDownloadUpdates: false } } },
      { command: "update_settings", args: { patch: { osNotifications: false } } },
      { command: "update_settings", args: { patch: { stopServiceOnQuit: true } } },
      { command: "update_settings", args: { patch: { uiOpen: "browser" } } },
    ]);
    expect(root.querySelectorAll('[role="alert"]')).toHaveLength(0);
  });

  it.each([
    [{ status: { state: "available", version: "0.5.0" } }, "Tessmerel 0.5.0 is available.", "Download", "download_update"],
    [{ status: { state: "ready", version: "0.5.0" } }, "Tessmerel 0.5.0 is ready. It installs when you restart, or when you quit.", "Restart", "restart_to_update"],
    [{ status: { state: "failed", message: "signature mismatch" } }, "Couldn’t check for updates: signature mismatch", "Try again", "check_for_updates"],
    [{ status: { state: "failed", message: "disk full", installVersion: "0.5.0" } }, "Tessmerel 0.5.0 couldn’t be installed: disk full", "Try again", "check_for_updates"],
    [{ status: { state: "not-configured" } }, "This build can’t update itself. New versions are at tessmerel.dev/download.", null, null],
    [{ status: { state: "up-to-date" } }, "Tessmerel is up to date.", null, null],
    [{ status: { state: "up-to-date" }, working: true }, "Checking for updates…", null, null],
  ] as const)("update status %o", async (updates, status, control, command) => {
    const { root, bridge } = draw(settingsWith({}, updates as Partial<UpdatesView>));
    expect(statusText(root)).toBe(status);
    const groupButtons = Array.from(updatesGroup(root).querySelectorAll("button")).map((b) => b.textContent);
    expect(groupButtons).toEqual(control ? [control, expect.any(String)] : [expect.any(String)]);
    if (control && command) {
      await press(root, control);
      expect(bridge.actions()).toEqual([{ command }]);
    }
  });

  it("downloading shows the progress and disables the check even when no check runs", () => {
    const { root } = draw(settingsWith({}, { status: { state: "downloading", version: "0.5.0", percent: 37 } }));
    expect(statusText(root)).toBe("Downloading Tessmerel 0.5.0…");
    const bar = root.querySelector("progress")!;
    expect([bar.getAttribute("max"), bar.getAttribute("value"), bar.getAttribute("aria-label")]).toEqual([
      "100",
      "37",
      "Downloading Tessmerel 0.5.0",
    ]);
    expect(updatesGroup(root).textContent).toContain("37%");
    expect(byText(root, "Check for updates").disabled).toBe(true);
  });

  it("the check button reads Checking… and is disabled while a check runs", async () => {
    const idle = draw(fixture("settings"));
    await press(idle.root, "Check for updates");
    expect(idle.bridge.actions()).toEqual([{ command: "check_for_updates" }]);
    const { root } = draw(settingsWith({}, { working: true }));
    expect(byText(root, "Checking…").disabled).toBe(true);
  });

  it("without a tool version the version line has no tool part; Done closes the window", async () => {
    const state = fixture("settings");
    delete state.view.settings.updates.cliVersion;
    const { root, bridge } = draw(state);
    expect(root.querySelector(".ds-version")?.textContent).toBe("Tessmerel 0.4.2");
    await press(root, "Done");
    expect(bridge.actions()).toEqual([{ command: "close_settings" }]);
  });
});

describe("settings privacy group", () => {
  it("is absent without a telemetry part", () => {
    const { root } = draw(settingsWith({ telemetry: undefined }));
    expect(legends(root)).not.toContain("Privacy");
    expect(root.querySelector("#settings-telemetry")).toBeNull();
  });

  it.each([
    ["env", true, "Turned off by DO_NOT_TRACK or TESSMEREL_TELEMETRY on this computer."],
    ["ci", true, "Turned off on CI machines."],
    ["user", false, "Counts of launches, clicks and errors. Never names, paths or content."],
    ["default", false, "Counts of launches, clicks and errors. Never names, paths or content."],
  ] as const)("source %s: box disabled %s with hint", (source, locked, hint) => {
    const { root } = draw(settingsWith({ telemetry: { enabled: !locked, source } }));
    expect(box(root, "settings-telemetry").disabled).toBe(locked);
    expect(root.querySelector("#settings-telemetry-hint")?.textContent).toBe(hint);
  });

  it("What is collected opens the telemetry page", async () => {
    const { root, bridge } = draw(fixture("settings"));
    await press(root, "What is collected");
    expect(bridge.actions()).toEqual([{ command: "open_link", args: { link: "telemetry" } }]);
  });

  it("keeps the box disabled until the switch answers, then enables it", async () => {
    const { root, bridge } = draw(fixture("settings"));
    let answer!: () => void;
    bridge.answers.set("set_telemetry", () => new Promise<void>((resolve) => (answer = resolve)));
    const share = box(root, "settings-telemetry");
    toggle(share);
    await settle();
    expect(share.disabled).toBe(true);
    expect(bridge.actions()).toEqual([{ command: "set_telemetry", args: { enabled: false } }]);
    answer();
    await settle();
    expect(share.disabled).toBe(false);
    expect(share.checked).toBe(false);
    expect(root.querySelectorAll('[role="alert"]')).toHaveLength(0);
  });

  it("rolls the box back on failure and shows one error line, replaced by the next failure", async () => {
    const { root, bridge } = draw(fixture("settings"));
    const share = box(root, "settings-telemetry");
    bridge.fail("set_telemetry", "");
    toggle(share);
    await settle();
    expect(share.checked).toBe(true);
    expect(share.disabled).toBe(false);
    const privacy = share.closest("fieldset")!;
    const lines = () => Array.from(privacy.querySelectorAll('[role="alert"]')).map((l) => l.textContent);
    expect(lines()).toEqual(["The setting could not be changed."]);

    bridge.fail("set_telemetry", "`tessmerel telemetry disable` failed (exit 2).");
    toggle(share);
    await settle();
    expect(share.checked).toBe(true);
    expect(lines()).toEqual(["`tessmerel telemetry disable` failed (exit 2)."]);
  });

  it("a redraw during the switch does not touch the new box", async () => {
    const mounted = draw(fixture("settings"));
    const { root, bridge, frame } = mounted;
    let fail!: (e: Error) => void;
    bridge.answers.set("set_telemetry", () => new Promise<void>((_, reject) => (fail = reject)));
    toggle(box(root, "settings-telemetry"));
    await settle();
    frame.redraw(fixture("settings"));
    fail(new Error("no"));
    await settle();
    const fresh = box(root, "settings-telemetry");
    expect(fresh.checked).toBe(true);
    expect(fresh.disabled).toBe(false);
  });
});
