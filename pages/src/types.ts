// The page state the application sends to every window: fetched with the
// command `page_state` and pushed on "shell://page-state".

export type Platform = "macos" | "windows" | "linux";

export type BootStepState = "pending" | "active" | "done" | "failed";
export type OpenFolderState = "choose" | "working" | "consent" | "error";
export type UpdateRequiredVariant = "cli" | "app";
export type RepairReason = "missing" | "damaged";
export type AgentsHoldKind = "restart" | "finish";
export type AgentRowState = "running" | "stopping" | "failed";
export type NoticeStage = "available" | "ready" | "failed" | "agents-running" | "finish-updating";
export type NoticeTone = "info" | "danger";
export type NoticeKind = "note" | "update";
export type TelemetrySource = "default" | "user" | "env" | "ci" | "unknown";
export type UiOpen = "auto" | "desktop" | "browser";
export type PageLostReason = "ended" | "refused";

export type UpdateStatusView =
  | { state: "not-configured" }
  | { state: "up-to-date" }
  | { state: "available"; version: string }
  | { state: "downloading"; version: string; percent: number }
  | { state: "ready"; version: string }
  /** "installVersion": the downloaded version whose install failed (absent for a failed check). */
  | { state: "failed"; message: string; installVersion?: string };

export interface UpdatesView {
  appVersion: string;
  cliVersion?: string;
  autoDownload: boolean;
  status: UpdateStatusView;
  working: boolean;
}

export interface ExistingCli {
  version: string;
  method: string;
}

export interface BootStep {
  label: string;
  state: BootStepState;
}

export interface SettingsValues {
  stopServiceOnQuit: boolean;
  uiOpen: UiOpen;
  osNotifications: boolean;
  telemetry?: { enabled: boolean; source: TelemetrySource };
  updates: UpdatesView;
}

export interface AgentRow {
  id: string;
  label: string;
  about?: string;
  startedAt: string;
  state: AgentRowState;
}

export interface AgentSpace {
  name: string;
  agents: AgentRow[];
}

export interface BlankView {
  page: "blank";
}
export interface WelcomeView {
  page: "welcome";
  existingCli?: ExistingCli;
}
export interface StartingView {
  page: "starting";
  steps: BootStep[];
  error?: string;
  errorDetail?: string;
  update?: UpdatesView;
}
export interface OpenFolderView {
  page: "open-folder";
  state: OpenFolderState;
  folderName?: string;
  message?: string;
}
export interface SigningInView {
  page: "signing-in";
  authorizeUrl?: string;
  error?: string;
}
export interface ServiceStoppedView {
  page: "service-stopped";
  working: boolean;
  error?: string;
  errorDetail?: string;
}
export interface UpdateRequiredView {
  page: "update-required";
  variant: UpdateRequiredVariant;
  working: boolean;
  progress?: string;
  error?: string;
}
export interface RepairView {
  page: "repair";
  reason: RepairReason;
  canReinstall: boolean;
  working: boolean;
  error?: string;
  update?: UpdatesView;
}
export interface SettingsView {
  page: "settings";
  settings: SettingsValues;
}
export interface ConnectionLostView {
  page: "connection-lost";
  label: string;
  working: boolean;
  error?: string;
}
export interface AgentsView {
  page: "agents";
  hold: AgentsHoldKind;
  version: string;
  runningVersion?: string;
  spaces: AgentSpace[];
  terminals: number;
  working: boolean;
  confirmingAll: boolean;
  error?: string;
}
export interface NoticeView {
  page: "notice";
  title: string;
  body?: string;
  linkLabel?: string;
  stage?: NoticeStage;
  tone: NoticeTone;
  kind: NoticeKind;
  progress?: number;
}

/**
 * The main window's page could not come back: "lastPlace" is the last place it showed that it
 * may go back to, "workbenchPath" where This machine's workbench opens.
 */
export interface PageLostView {
  page: "page-lost";
  reason: PageLostReason;
  lastPlace?: string;
  workbenchPath: string;
}

export type PageView =
  | BlankView
  | WelcomeView
  | StartingView
  | OpenFolderView
  | SigningInView
  | ServiceStoppedView
  | UpdateRequiredView
  | RepairView
  | SettingsView
  | ConnectionLostView
  | AgentsView
  | NoticeView
  | PageLostView;

export type PageKind = PageView["page"];

export interface PageState {
  theme: string | null;
  platform: Platform | string;
  appVersion: string;
  view: PageView;
}

/** One key of the settings the settings page may change at a time. */
export type SettingsPatch =
  | { stopServiceOnQuit: boolean }
  | { uiOpen: UiOpen }
  | { autoDownloadUpdates: boolean }
  | { osNotifications: boolean };
