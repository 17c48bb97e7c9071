// The fixtures double as golden examples of the application's page-state
// JSON: keys in writing order, optional keys left out (never null).

import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { readPageState } from "../src/state";

type Shape = { keys: [string, string][]; optional?: string[] };

// Record shapes: each key with a type name; a type name that is itself a shape recurses.
const SHAPES: Record<string, Shape> = {
  PageState: { keys: [["theme", "text|null"], ["platform", "platform"], ["appVersion", "text"], ["view", "view"]] },
  blank: { keys: [["page", "text"]] },
  welcome: { keys: [["page", "text"], ["existingCli", "ExistingCli"]], optional: ["existingCli"] },
  ExistingCli: { keys: [["version", "text"], ["method", "text"]] },
  starting: {
    keys: [["page", "text"], ["steps", "BootStep[]"], ["error", "text"], ["errorDetail", "text"], ["update", "UpdatesView"]],
    optional: ["error", "errorDetail", "update"],
  },
  BootStep: { keys: [["label", "text"], ["state", "BootStepState"]] },
  "open-folder": {
    keys: [["page", "text"], ["state", "OpenFolderState"], ["folderName", "text"], ["message", "text"]],
    optional: ["folderName", "message"],
  },
  "signing-in": { keys: [["page", "text"], ["authorizeUrl", "text"], ["error", "text"]], optional: ["authorizeUrl", "error"] },
  "service-stopped": {
    keys: [["page", "text"], ["working", "bool"], ["error", "text"], ["errorDetail", "text"]],
    optional: ["error", "errorDetail"],
  },
  "update-required": {
    keys: [["page", "text"], ["variant", "UpdateRequiredVariant"], ["working", "bool"], ["progress", "text"], ["error", "text"]],
    optional: ["progress", "error"],
  },
  repair: {
    keys: [["page", "text"], ["reason", "RepairReason"], ["canReinstall", "bool"], ["working", "bool"], ["error", "text"], ["update", "UpdatesView"]],
    optional: ["error", "update"],
  },
  settings: { keys: [["page", "text"], ["settings", "SettingsValues"]] },
  SettingsValues: {
    keys: [["stopServiceOnQuit", "bool"], ["uiOpen", "UiOpen"], ["osNotifications", "bool"], ["telemetry", "Telemetry"], ["updates", "UpdatesView"]],
    optional: ["telemetry"],
  },
  Telemetry: { keys: [["enabled", "bool"], ["source", "TelemetrySource"]] },
  "connection-lost": { keys: [["page", "text"], ["label", "text"], ["working", "bool"], ["error", "text"]], optional: ["error"] },
  agents: {
    keys: [
      ["page", "text"], ["hold", "AgentsHoldKind"], ["version", "text"], ["runningVersion", "text"], ["spaces", "AgentSpace[]"],
      ["terminals", "u32"], ["working", "bool"], ["confirmingAll", "bool"], ["error", "text"],
    ],
    optional: ["runningVersion", "error"],
  },
  AgentSpace: { keys: [["name", "text"], ["agents", "AgentRow[]"]] },
  AgentRow: {
    keys: [["id", "text"], ["label", "text"], ["about", "text"], ["startedAt", "text"], ["state", "AgentRowState"]],
    optional: ["about"],
  },
  notice: {
    keys: [
      ["page", "text"], ["title", "text"], ["body", "text"], ["linkLabel", "text"], ["stage", "NoticeStage"],
      ["tone", "NoticeTone"], ["kind", "NoticeKind"], ["progress", "u8"],
    ],
    optional: ["body", "linkLabel", "stage", "progress"],
  },
  "page-lost": {
    keys: [["page", "text"], ["reason", "PageLostReason"], ["lastPlace", "text"], ["workbenchPath", "text"]],
    optional: ["lastPlace"],
  },
  UpdatesView: {
    keys: [["appVersion", "text"], ["cliVersion", "text"], ["autoDownload", "bool"], ["status", "status"], ["working", "bool"]],
    optional: ["cliVersion"],
  },
};

const STATUS: Record<string, [string, string][]> = {
  "not-configured": [],
  "up-to-date": [],
  available: [["version", "text"]],
  downloading: [["version", "text"], ["percent", "u8"]],
  ready: [["version", "text"]],
  failed: [["message", "text"]],
};

const SETS: Record<string, string[]> = {
  platform: ["macos", "windows", "linux"],
  BootStepState: ["pending", "active", "done", "failed"],
  OpenFolderState: ["choose", "working", "consent", "error"],
  UpdateRequiredVariant: ["cli", "app"],
  RepairReason: ["missing", "damaged"],
  AgentsHoldKind: ["restart", "finish"],
  AgentRowState: ["running", "stopping", "failed"],
  NoticeStage: ["available", "ready", "failed", "agents-running", "finish-updating"],
  NoticeTone: ["info", "danger"],
  NoticeKind: ["note", "update"],
  TelemetrySource: ["default", "user", "env", "ci", "unknown"],
  UiOpen: ["auto", "desktop", "browser"],
  PageLostReason: ["ended", "refused"],
};

function check(value: unknown, type: string, path: string, problems: string[]): void {
  const fail = (why: string): void => {
    problems.push(`${path}: ${why}`);
  };
  if (type.endsWith("[]")) {
    if (!Array.isArray(value)) return fail("not a list");
    value.forEach((item, i) => check(item, type.slice(0, -2), `${path}[${i}]`, problems));
    return;
  }
  if (type === "text|null") return value === null || typeof value === "string" ? undefined : fail("not text or null");
  if (type === "text") return typeof value === "string" ? undefined : fail("not text");
  if (type === "bool") return typeof value === "boolean" ? undefined : fail("not a boolean");
  if (type === "u8" || type === "u32") {
    const max = type === "u8" ? 255 : 4294967295;
    return Number.isInteger(value) && (value as number) >= 0 && (value as number) <= max ? undefined : fail(`not a ${type}`);
  }
  if (SETS[type]) return SETS[type].includes(value as string) ? undefined : fail(`${JSON.stringify(value)} not in ${type}`);
  if (typeof value !== "object" || value === null || Array.isArray(value)) return fail("not an object");
  const record = value as Record<string, unknown>;
  let keys: [string, string][];
  let optional: string[] = [];
  if (type === "view") {
    const shape = SHAPES[record.page as string];
    if (!shape) return fail(`unknown page ${String(record.page)}`);
    ({ keys, optional = [] } = shape);
  } else if (type === "status") {
    const rest = STATUS[record.state as string];
    if (!rest) return fail(`unknown update state ${String(record.state)}`);
    keys = [["state", "text"], ...rest];
  } else {
    ({ keys, optional = [] } = SHAPES[type]);
  }
  const present = Object.keys(record);
  const expected = keys.map(([key]) => key).filter((key) => present.includes(key));
  if (present.join(",") !== expected.join(",")) fail(`keys ${present.join(",")} should be ${expected.join(",")}`);
  for (const [key, keyType] of keys) {
    if (!(key in record)) {
      if (!optional.includes(key)) fail(`missing ${key}`);
      continue;
    }
    if (record[key] === null && keyType !== "text|null") fail(`${key} is null`);
    else check(record[key], keyType, `${path}.${key}`, problems);
  }
}

const DIR = join(__dirname, "fixtures");
const names = readdirSync(DIR).filter((name) => name.endsWith(".json"));

describe("page-state fixtures", () => {
  it("there is one per page kind", () => {
    expect(names.map((name) => name.replace(/\.json$/, "")).sort()).toEqual(
      Object.keys(SHAPES).filter((key) => /^[a-z-]+$/.test(key) && key !== "status").sort(),
    );
  });

  it.each(names)("%s has the application's keys in writing order", (name) => {
    const parsed = JSON.parse(readFileSync(join(DIR, name), "utf8"));
    const problems: string[] = [];
    check(parsed, "PageState", "state", problems);
    expect(problems).toEqual([]);
    expect(parsed.view.page).toBe(name.replace(/\.json$/, ""));
    expect(() => readPageState(parsed)).not.toThrow();
  });

  it("the checker catches a null optional key and a key out of order", () => {
    const problems: string[] = [];
    check(
      { theme: null, platform: "linux", appVersion: "1", view: { page: "open-folder", folderName: null, state: "choose" } },
      "PageState",
      "state",
      problems,
    );
    expect(problems).toEqual([
      "state.view: keys page,folderName,state should be page,state,folderName",
      "state.view: folderName is null",
    ]);
  });
});
