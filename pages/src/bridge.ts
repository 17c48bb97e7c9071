// The one place that talks to the application. The application injects
// `window.__TESSMEREL__` before any page script runs; everything else in the
// page goes through the functions below so tests can replace the bridge.

import type { SettingsPatch } from "./types";

export type Unlisten = () => Promise<void>;

export interface Bridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  /** The page's first screen is drawn: a window kept off the screen until then may show. */
  drawn?(): void;
}

declare global {
  interface Window {
    __TESSMEREL__?: Bridge;
  }
}

export const PAGE_STATE_EVENT = "shell://page-state";

let override: Bridge | null = null;

/** Replaces the bridge (tests); `null` goes back to the injected one. */
export function setBridge(bridge: Bridge | null): void {
  override = bridge;
}

function current(): Bridge {
  if (override) return override;
  const injected = typeof window !== "undefined" ? window.__TESSMEREL__ : undefined;
  if (!injected || typeof injected.invoke !== "function" || typeof injected.listen !== "function") {
    throw new Error("The application bridge is not available on this page.");
  }
  return injected;
}

function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === "string") return new Error(reason);
  if (reason && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string") {
    return new Error((reason as { message: string }).message);
  }
  return new Error(reason == null ? "" : String(reason));
}

/** Calls a command; a refusal always rejects with an Error carrying its text. */
export async function invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
  try {
    return args === undefined ? await current().invoke(command) : await current().invoke(command, args);
  } catch (reason) {
    throw asError(reason);
  }
}

/** Tells the application that the first screen is drawn (nothing where the bridge cannot). */
export function drawn(): void {
  try {
    current().drawn?.();
  } catch {
    // No bridge: nobody waits for the screen.
  }
}

export function listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  try {
    return current().listen(event, handler);
  } catch (reason) {
    return Promise.reject(asError(reason));
  }
}

const none = async (command: string): Promise<void> => {
  await invoke(command);
};

/** The page-side command wrappers. */
export const commands = {
  pageState: () => invoke("page_state"),
  welcomeContinue: async (addToPath: boolean) => {
    await invoke("welcome_continue", { addToPath });
  },
  retryBoot: () => none("retry_boot"),
  openFolder: () => none("open_folder"),
  initFolder: () => none("init_folder"),
  skipOpenFolder: () => none("skip_open_folder"),
  signIn: () => none("sign_in"),
  cancelSignIn: () => none("cancel_sign_in"),
  restartService: () => none("restart_service"),
  showLogs: () => none("show_logs"),
  updateCli: () => none("update_cli"),
  updateApp: () => none("update_app"),
  repair: () => none("repair"),
  updateSettings: async (patch: SettingsPatch) => {
    await invoke("update_settings", { patch });
  },
  setTelemetry: async (enabled: boolean) => {
    await invoke("set_telemetry", { enabled });
  },
  closeSettings: () => none("close_settings"),
  noticeAction: () => none("notice_action"),
  dismissNotice: () => none("dismiss_notice"),
  fitNotice: async (height: number) => {
    await invoke("fit_notice", { height });
  },
  checkForUpdates: () => none("check_for_updates"),
  downloadUpdate: () => none("download_update"),
  restartToUpdate: () => none("restart_to_update"),
  openLink: async (link: "download" | "telemetry") => {
    await invoke("open_link", { link });
  },
  connect: async (id: string) => {
    await invoke("connect", { id });
  },
  retryConnection: () => none("retry_connection"),
  stopAgent: async (id: string) => {
    await invoke("stop_agent", { id });
  },
  stopAllAgents: () => none("stop_all_agents"),
  showAgent: async (id: string) => {
    await invoke("show_agent", { id });
  },
  closeAgents: () => none("close_agents"),
  copyText,
  goTo,
};

export type Commands = typeof commands;

/** Sends the window to an address; the application's navigation rules decide what happens. */
export async function goTo(address: string): Promise<void> {
  window.location.assign(address);
}

/** Writes a text to the system clipboard; true when it was written. */
export async function copyText(text: string): Promise<boolean> {
  try {
    const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
    if (!clipboard || typeof clipboard.writeText !== "function") return false;
    await clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
