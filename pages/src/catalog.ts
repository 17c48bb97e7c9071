// The English texts of the desktop pages (namespace "desktop").
// "{{name}}" marks an inserted value; keys ending in "_one" / "_other" are
// chosen by the value "count"; "<code>…</code>" marks a word drawn as code.

import { sharedI18n, type Values } from "./i18n";

export const NAMESPACE = "desktop";

export const PRODUCT = "Tessmerel";
export const COMMAND = "tessmerel";
export const SITE = "tessmerel.dev";

export const catalog = {
  "common.starting": "Starting…",
  "common.tryAgain": "Try again",
  "common.cancel": "Cancel",
  "common.skip": "Skip",
  "common.restart": "Restart",
  "common.somethingWentWrong": "Something went wrong.",
  "common.downloadFromSite": "Download from {{site}}",

  "boot.couldNotStart": "{{product}} couldn’t start",
  "boot.pageNotLoaded": "The desktop page could not be loaded. Try again to reconnect.",

  "welcome.title": "Welcome to {{product}}",
  "welcome.lede": "{{product}} runs on your computer. No account needed.",
  "welcome.addToPath": "Add the <code>{{command}}</code> command to my terminal",
  "welcome.existingCli": "Found {{command}} {{version}} ({{method}}). The app will keep its own up-to-date copy.",
  "welcome.telemetry":
    "{{product}} shares anonymous usage data. Never names, paths or content. You can turn it off in Settings. ",
  "welcome.learnMore": "Learn more",
  "welcome.getStarted": "Get started",

  "starting.title": "Getting {{product}} ready",
  "starting.progress": "Progress",
  "starting.state.pending": "to do",
  "starting.state.active": "in progress",
  "starting.state.done": "done",
  "starting.state.failed": "failed",

  "openFolder.thisFolder": "this folder",
  "openFolder.consentTitle": "Set up {{product}} in {{folder}}?",
  "openFolder.consentLede":
    "This adds <code>{{config}}</code>, <code>{{directory}}</code> and agent instruction files (<code>{{agents}}</code>, <code>{{claude}}</code>). Nothing else changes.",
  "openFolder.setUp": "Set up",
  "openFolder.chooseAnother": "Choose another folder",
  "openFolder.opening": "Opening {{folder}}",
  "openFolder.oneMoment": "One moment…",
  "openFolder.errorTitle": "That folder couldn’t be opened",
  "openFolder.errorFallback": "{{product}} could not add this folder.",
  "openFolder.chooseTitle": "Open a folder",
  "openFolder.chooseLede":
    "Pick the project you want to work on. You can open others later from File → Open Folder.",
  "openFolder.open": "Open folder…",

  "errorDetail.region": "Error details",
  "errorDetail.see": "See error",
  "errorDetail.hide": "Hide error",
  "errorDetail.copy": "Copy error",
  "errorDetail.copied": "Error copied.",
  "errorDetail.copyFailed": "Couldn’t copy. Select the text above and copy it.",

  "launchUpdate.downloading": "Downloading {{product}} {{version}} · {{percent}}%",
  "launchUpdate.ready": "{{product}} {{version}} is ready and may fix this.",
  "launchUpdate.restartToUpdate": "Restart to update",
  "launchUpdate.checking": "Checking for a newer version…",
  "launchUpdate.available": "{{product}} {{version}} is available and may fix this.",
  "launchUpdate.downloadUpdate": "Download update",
  "launchUpdate.upToDate": "You have the latest version ({{version}}).",
  "launchUpdate.notConfigured": "This copy can’t update itself.",
  "launchUpdate.failed": "Couldn’t check for updates: {{message}}",
  "launchUpdate.installFailed": "{{product}} {{version}} couldn’t be installed: {{message}}",
  "launchUpdate.checkAgain": "Check again",

  "notice.later": "Later",
  "notice.dismiss": "Dismiss",
  "notice.downloading": "Downloading update",

  "agents.restart.title": "Stop your agents to update",
  "agents.restart.lead": "{{product}} {{version}} is ready. It cannot be installed while agents run on this machine.",
  "agents.restart.stopAll": "Stop all and update",
  "agents.restart.confirmAll_one": "Stop {{count}} agent and update?",
  "agents.restart.confirmAll_other": "Stop {{count}} agents and update?",
  "agents.restart.none": "No agent is running any more.",
  "agents.restart.go": "Restart now",
  "agents.finish.title": "Finish updating",
  "agents.finish.lead": "{{product}} {{version}} is installed. The local service still runs {{running}} for your agents.",
  "agents.finish.leadUnknown":
    "{{product}} {{version}} is installed. The local service still runs an older version for your agents.",
  "agents.finish.stopAll": "Stop all and finish",
  "agents.finish.confirmAll_one": "Stop {{count}} agent and finish?",
  "agents.finish.confirmAll_other": "Stop {{count}} agents and finish?",
  "agents.finish.none": "Finishing the update…",
  "agents.warning": "Stopping an agent ends its work at once. Anything it has not saved is lost.",
  "agents.list": "Running agents",
  "agents.show": "Show",
  "agents.showNamed": "Show {{agent}}",
  "agents.stop": "Stop",
  "agents.stopNamed": "Stop {{agent}}",
  "agents.stopping": "Stopping…",
  "agents.failed": "Could not stop. Try again.",
  "agents.stopped": "{{agent}} stopped.",
  "agents.terminals_one": "{{count}} open terminal will be closed by the update.",
  "agents.terminals_other": "{{count}} open terminals will be closed by the update.",
  "agents.close": "Close",
  "agents.running": "running",
  "agents.runningMoment": "running for less than a minute",
  "agents.runningMinutes": "running for {{minutes}} min",
  "agents.runningHours": "running for {{hours}} h",
  "agents.runningHoursMinutes": "running for {{hours}} h {{minutes}} min",
  "agents.runningDays": "running for {{days}} d",

  "settings.title": "Settings",
  "settings.done": "Done",
  "settings.uiOpen.auto": "The app, when it is installed",
  "settings.uiOpen.desktop": "Always the app",
  "settings.uiOpen.browser": "Always the browser",
  "settings.privacy.legend": "Privacy",
  "settings.privacy.share": "Share anonymous usage data",
  "settings.privacy.hint": "Counts of launches, clicks and errors. Never names, paths or content.",
  "settings.privacy.lockedEnv": "Turned off by {{doNotTrack}} or {{telemetryVariable}} on this computer.",
  "settings.privacy.lockedCi": "Turned off on CI machines.",
  "settings.privacy.whatIsCollected": "What is collected",
  "settings.privacy.couldNotChange": "The setting could not be changed.",
  "settings.updates.legend": "Updates",
  "settings.updates.version": "{{product}} {{version}}",
  "settings.updates.available": "{{product}} {{version}} is available.",
  "settings.updates.download": "Download",
  "settings.updates.downloading": "Downloading {{product}} {{version}}…",
  "settings.updates.downloadingLabel": "Downloading {{product}} {{version}}",
  "settings.updates.ready": "{{product}} {{version}} is ready. It installs when you restart, or when you quit.",
  "settings.updates.failed": "Couldn’t check for updates: {{message}}",
  "settings.updates.installFailed": "{{product}} {{version}} couldn’t be installed: {{message}}",
  "settings.updates.notConfigured": "This build can’t update itself. New versions are at {{site}}.",
  "settings.updates.checking": "Checking for updates…",
  "settings.updates.upToDate": "{{product}} is up to date.",
  "settings.updates.checkingShort": "Checking…",
  "settings.updates.check": "Check for updates",
  "settings.updates.autoDownload": "Download updates automatically",
  "settings.updates.autoDownloadHint":
    "{{product}} then asks once to restart. Off: it tells you a new version exists and waits.",
  "settings.notifications.legend": "Notifications",
  "settings.notifications.show": "Show system notifications",
  "settings.notifications.hint":
    "While {{product}} is in the background: a plan, questions or a check-in waiting on you, a mention or an assignment.",
  "settings.service.legend": "Local service",
  "settings.service.stopOnQuit": "Stop the local service when I quit {{product}}",
  "settings.service.hint": "Off by default: agents in your terminals keep using the local service after the app quits.",
  "settings.terminal.legend": "Terminal",
  "settings.terminal.opens": "<code>{{command}}</code> opens",

  "signIn.errorTitle": "Sign-in didn’t finish",
  "signIn.copyLink": "Copy link",
  "signIn.copied": "Link copied. Paste it into your browser.",
  "signIn.copyBelow": "Copy the link below.",
  "signIn.linkLabel": "Sign-in link",
  "signIn.title": "Finish signing in in your browser",
  "signIn.lede": "Your browser opened {{product}}’s sign-in page. When you approve, {{product}} opens your organisation here.",
  "signIn.waiting": "Waiting for your browser…",
  "signIn.opening": "Opening your browser…",

  "connection.connecting": "Connecting to {{label}}…",
  "connection.connectingLede": "Reaching it over SSH and starting {{product}} there.",
  "connection.oneMoment": "One moment…",
  "connection.lostTitle": "Can’t reach {{label}}",
  "connection.lostLede": "This computer can’t show {{label}} right now. Agents already running there are not stopped.",
  "connection.useLocal": "Use This machine",

  "pageLost.title": "This page can’t be shown",
  "pageLost.ended": "It stopped working more than once, so {{product}} didn’t load it again.",
  "pageLost.refused": "It was sent somewhere {{product}} doesn’t show in this window.",
  "pageLost.reload": "Reload the last page",

  "serviceStopped.title": "The local service stopped",
  "serviceStopped.lede": "{{product}}’s local service isn’t answering. Your work is safe on disk.",
  "serviceStopped.restarting": "Restarting…",
  "serviceStopped.showLogs": "Show logs",

  "updateRequired.cliTitle": "{{product}} needs a newer command-line tool",
  "updateRequired.cliLede": "The app is updating it now. This takes a moment.",
  "updateRequired.appTitle": "Update the app to keep using it",
  "updateRequired.appLede":
    "The command-line tool on this computer is newer than this version of the {{product}} app understands.",
  "updateRequired.updateApp": "Update the app",

  "repair.missing": "The {{command}} command-line tool is missing from this computer.",
  "repair.unresponsive": "The {{command}} command-line tool on this computer isn’t responding.",
  "repair.title": "{{product}} needs repair",
  "repair.noBundledCli":
    "This copy of the app doesn’t include the command-line tool. Download {{product}} again, or set <code>{{variable}}</code> when developing.",
  "repair.download": "Download {{product}}",
  "repair.reinstalling": "Reinstalling…",
  "repair.reinstall": "Reinstall from the app",
} as const satisfies Record<string, string>;

/** A key of the catalog; plural keys are named without their "_one"/"_other" ending. */
export type CatalogKey =
  | keyof typeof catalog
  | (keyof typeof catalog extends infer K ? (K extends `${infer Base}_${"one" | "other"}` ? Base : never) : never);

const i18n = sharedI18n();
i18n.register(NAMESPACE, catalog, import.meta.url);

const constants: Values = { product: PRODUCT, command: COMMAND, site: SITE };

/** The text of a key, with product, command and site filled in for every text. */
export function t(key: CatalogKey, values?: Values): string {
  return i18n.t(NAMESPACE, key, values ? { ...constants, ...values } : constants);
}
