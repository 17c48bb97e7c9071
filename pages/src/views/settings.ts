// The settings window.

import { COMMAND, PRODUCT, SITE, t } from "../catalog";
import { button, errorLine, h, refocus, splitCode, statusLine, titleBar, FOCUS_MARK, type Child } from "../dom";
import { clearBusy, markBusy, on } from "../patch";
import type { SettingsPatch, SettingsView, UiOpen, UpdatesView } from "../types";
import type { ViewContext } from "./context";

const UI_OPEN: UiOpen[] = ["auto", "desktop", "browser"];

function group(legend: string, ...children: Child[]): HTMLElement {
  return h("fieldset", { class: "ds-group" }, h("legend", null, legend), ...children);
}

function hint(id: string, text: string): HTMLElement {
  return h("p", { class: "ds-hint", id }, text);
}

function checkbox(
  id: string,
  label: string,
  checked: boolean,
  onChange: (checked: boolean, event: Event) => void,
  extra: Record<string, boolean | string | undefined> = {},
): { row: HTMLElement; box: HTMLInputElement } {
  const box = h("input", {
    type: "checkbox",
    id,
    checked,
    "aria-describedby": `${id}-hint`,
    ...extra,
  }) as HTMLInputElement;
  on(box, "change", (event) => onChange((event.currentTarget as HTMLInputElement).checked, event));
  return { row: h("label", { class: "ds-check", for: id }, box, h("span", null, label)), box };
}

function updatesGroup(updates: UpdatesView, ctx: ViewContext, patch: (p: SettingsPatch) => void): HTMLElement {
  const { commands } = ctx;
  const status = updates.status;
  const versionLine = h(
    "p",
    { class: "ds-version" },
    t("settings.updates.version", { version: updates.appVersion }),
    updates.cliVersion !== undefined
      ? h("span", { class: "ds-hint" }, " · ", h("code", null, COMMAND), ` ${updates.cliVersion}`)
      : null,
  );
  const statusPart: Child[] = [];
  switch (status.state) {
    case "available":
      statusPart.push(
        statusLine(t("settings.updates.available", { version: status.version })),
        button({ text: t("settings.updates.download"), action: commands.downloadUpdate }),
      );
      break;
    case "downloading": {
      const label = t("settings.updates.downloadingLabel", { version: status.version });
      statusPart.push(
        statusLine(t("settings.updates.downloading", { version: status.version })),
        h(
          "div",
          { class: "ds-progress-row" },
          h("progress", { max: 100, value: status.percent, "aria-label": label }),
          h("span", { class: "ds-progress-value" }, `${status.percent}%`),
        ),
      );
      break;
    }
    case "ready":
      statusPart.push(
        statusLine(t("settings.updates.ready", { version: status.version })),
        button({ text: t("common.restart"), action: commands.restartToUpdate, variant: "primary" }),
      );
      break;
    case "failed":
      statusPart.push(
        statusLine(
          status.installVersion === undefined
            ? t("settings.updates.failed", { message: status.message })
            : t("settings.updates.installFailed", { version: status.installVersion, message: status.message }),
        ),
        button({ text: t("common.tryAgain"), action: commands.checkForUpdates }),
      );
      break;
    case "not-configured":
      statusPart.push(statusLine(t("settings.updates.notConfigured", { site: `${SITE}/download` })));
      break;
    case "up-to-date":
      statusPart.push(statusLine(t(updates.working ? "settings.updates.checking" : "settings.updates.upToDate")));
      break;
  }
  const auto = checkbox("settings-auto-download", t("settings.updates.autoDownload"), updates.autoDownload, (on) =>
    patch({ autoDownloadUpdates: on }),
  );
  auto.box.setAttribute(FOCUS_MARK, "");
  return group(
    t("settings.updates.legend"),
    versionLine,
    ...statusPart,
    button({
      id: "settings-check-updates",
      text: t(updates.working ? "settings.updates.checkingShort" : "settings.updates.check"),
      action: commands.checkForUpdates,
      disabled: updates.working || status.state === "downloading",
    }),
    auto.row,
    hint("settings-auto-download-hint", t("settings.updates.autoDownloadHint")),
  );
}

function privacyGroup(view: SettingsView, ctx: ViewContext): HTMLElement | null {
  const telemetry = view.settings.telemetry;
  if (!telemetry) return null;
  const { commands } = ctx;
  const lock =
    telemetry.source === "env"
      ? t("settings.privacy.lockedEnv", { doNotTrack: "DO_NOT_TRACK", telemetryVariable: "TESSMEREL_TELEMETRY" })
      : telemetry.source === "ci"
        ? t("settings.privacy.lockedCi")
        : null;
  const share = checkbox(
    "settings-telemetry",
    t("settings.privacy.share"),
    telemetry.enabled,
    (enabled, event) => {
      // The box and its group on show (a redraw keeps them in place).
      const box = event.currentTarget as HTMLInputElement;
      const fieldset = box.closest("fieldset");
      const hadFocus = box.ownerDocument.activeElement === box;
      markBusy(box);
      fieldset?.querySelectorAll("[data-telemetry-error]").forEach((line) => line.remove());
      commands
        .setTelemetry(enabled)
        .catch((reason: unknown) => {
          box.checked = !enabled;
          const text = reason instanceof Error ? reason.message : typeof reason === "string" ? reason : "";
          fieldset?.appendChild(
            errorLine(text || t("settings.privacy.couldNotChange"), { "data-telemetry-error": true }),
          );
        })
        .finally(() => {
          if (!box.isConnected) return;
          clearBusy(box);
          refocus(box, hadFocus);
        });
    },
    { disabled: lock !== null },
  );
  return group(
    t("settings.privacy.legend"),
    share.row,
    hint("settings-telemetry-hint", lock ?? t("settings.privacy.hint")),
    button({
      text: t("settings.privacy.whatIsCollected"),
      variant: "link",
      action: () => commands.openLink("telemetry"),
    }),
  );
}

export function settingsScreen(view: SettingsView, ctx: ViewContext): HTMLElement {
  const { commands } = ctx;
  const values = view.settings;
  // Each control sends one key; a failure is left to the state pushed next.
  const patch = (p: SettingsPatch) => {
    commands.updateSettings(p).catch(() => undefined);
  };

  const select = h(
    "select",
    { id: "settings-ui-open", class: "ds-select" },
    UI_OPEN.map((value) =>
      h("option", { value, selected: values.uiOpen === value }, t(`settings.uiOpen.${value}`)),
    ),
  ) as HTMLSelectElement;
  on(select, "change", (event) => patch({ uiOpen: (event.currentTarget as HTMLSelectElement).value as UiOpen }));

  const notifications = checkbox(
    "settings-notifications",
    t("settings.notifications.show"),
    values.osNotifications,
    (on) => patch({ osNotifications: on }),
  );
  const stopOnQuit = checkbox(
    "settings-stop-on-quit",
    t("settings.service.stopOnQuit", { product: PRODUCT }),
    values.stopServiceOnQuit,
    (on) => patch({ stopServiceOnQuit: on }),
  );

  return h(
    "div",
    { class: "ds-screen ds-screen--settings" },
    titleBar(),
    h(
      "main",
      { class: "ds-main ds-settings", "data-settings": true },
      h("h1", { class: "ds-title" }, t("settings.title")),
      updatesGroup(values.updates, ctx, patch),
      group(
        t("settings.notifications.legend"),
        notifications.row,
        hint("settings-notifications-hint", t("settings.notifications.hint")),
      ),
      group(
        t("settings.service.legend"),
        stopOnQuit.row,
        hint("settings-stop-on-quit-hint", t("settings.service.hint")),
      ),
      group(
        t("settings.terminal.legend"),
        h(
          "label",
          { for: "settings-ui-open", class: "ds-label" },
          splitCode(t("settings.terminal.opens", { command: `${COMMAND} ui` })),
        ),
        select,
      ),
      privacyGroup(view, ctx),
      h(
        "div",
        { class: "ds-actions", "data-actions": true },
        button({ text: t("settings.done"), action: commands.closeSettings, variant: "primary" }),
      ),
    ),
  );
}
