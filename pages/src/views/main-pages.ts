// The screens of the main window while it is not on a workbench.

import { PRODUCT, t } from "../catalog";
import {
  button,
  card,
  errorDetail,
  errorLine,
  h,
  note,
  splitCode,
  statusLine,
  wordmark,
  type ButtonOptions,
} from "../dom";
import type {
  BootStepState,
  ConnectionLostView,
  OpenFolderView,
  PageLostView,
  RepairView,
  ServiceStoppedView,
  SigningInView,
  StartingView,
  UpdateRequiredView,
  WelcomeView,
} from "../types";
import type { ViewContext } from "./context";
import { placeActions, updateBlock, type ActionItem } from "./update-block";

export function blankScreen(): HTMLElement {
  return card({ title: PRODUCT, busy: true, body: [statusLine(t("common.starting"))] });
}

/** The control on show with this id (a redraw may have kept an older node in its place). */
function liveBox(id: string, built: HTMLInputElement): HTMLInputElement {
  const live = document.getElementById(id);
  return live instanceof HTMLInputElement ? live : built;
}

export function welcomeScreen(view: WelcomeView, { commands }: ViewContext): HTMLElement {
  const box = h("input", { type: "checkbox", id: "welcome-add-to-path", checked: true }) as HTMLInputElement;
  const body = [
    h("label", { class: "ds-check", for: "welcome-add-to-path" }, box, h("span", null, splitCode(t("welcome.addToPath")))),
    view.existingCli
      ? note(t("welcome.existingCli", { version: view.existingCli.version, method: view.existingCli.method }))
      : null,
    note(
      t("welcome.telemetry"),
      button({ text: t("welcome.learnMore"), variant: "link", action: () => commands.openLink("telemetry") }),
    ),
  ];
  return card({
    title: t("welcome.title"),
    lede: [t("welcome.lede")],
    body,
    actions: [
      button({
        text: t("welcome.getStarted"),
        variant: "primary",
        focus: true,
        action: () => commands.welcomeContinue(liveBox("welcome-add-to-path", box).checked),
      }),
    ],
    footer: wordmark(),
  });
}

const STEP_MARKS: Record<BootStepState, string> = { pending: "○", active: "…", done: "✓", failed: "✕" };

function stepList(view: StartingView): HTMLElement {
  const items = view.steps.map((step) => {
    const state = STEP_MARKS[step.state] ? step.state : "pending";
    return h(
      "li",
      { class: `ds-step ds-step--${state}` },
      h("span", { class: "ds-step__mark", "aria-hidden": "true" }, STEP_MARKS[state]),
      h("span", { class: "ds-step__label" }, step.label),
      h("span", { class: "ds-sr-only" }, ` (${t(`starting.state.${state}`)})`),
    );
  });
  return h("div", { role: "status" }, h("ul", { class: "ds-steps", "aria-label": t("starting.progress") }, items));
}

export function startingScreen(view: StartingView, { commands }: ViewContext): HTMLElement {
  if (view.error === undefined) {
    return card({ title: t("starting.title"), busy: true, body: [stepList(view)] });
  }
  const detail = view.errorDetail !== undefined ? errorDetail(view.errorDetail, commands.copyText) : null;
  const block = updateBlock(view.update, commands);
  const own: ActionItem[] = [
    { text: t("common.tryAgain"), action: commands.retryBoot, variant: "primary", focus: true },
    ...(detail?.actions ?? []),
  ];
  return card({
    title: t("boot.couldNotStart"),
    body: [stepList(view), errorLine(view.error), ...(detail?.body ?? []), block.body],
    actions: placeActions(own, block),
  });
}

export function openFolderScreen(view: OpenFolderView, { commands }: ViewContext): HTMLElement {
  const folder = view.folderName ?? t("openFolder.thisFolder");
  const chooseAnother = (primary: boolean): ButtonOptions => ({
    text: t("openFolder.chooseAnother"),
    action: commands.openFolder,
    variant: primary ? "primary" : "plain",
    focus: primary,
  });
  const skip = button({ text: t("common.skip"), action: commands.skipOpenFolder });
  switch (view.state) {
    case "consent":
      return card({
        title: t("openFolder.consentTitle", { folder }),
        lede: [
          splitCode(
            t("openFolder.consentLede", {
              config: "tessmerel.json",
              directory: ".tessmerel/",
              agents: "AGENTS.md",
              claude: "CLAUDE.md",
            }),
          ),
        ],
        actions: [
          button({ text: t("openFolder.setUp"), action: commands.initFolder, variant: "primary", focus: true }),
          button(chooseAnother(false)),
          skip,
        ],
      });
    case "working":
      return card({
        title: t("openFolder.opening", { folder }),
        busy: true,
        body: [statusLine(view.message ?? t("openFolder.oneMoment"))],
      });
    case "error":
      return card({
        title: t("openFolder.errorTitle"),
        body: [errorLine(view.message ?? t("openFolder.errorFallback"))],
        actions: [button(chooseAnother(true)), skip],
      });
    default:
      return card({
        title: t("openFolder.chooseTitle"),
        lede: [t("openFolder.chooseLede")],
        actions: [
          button({ text: t("openFolder.open"), action: commands.openFolder, variant: "primary", focus: true }),
          skip,
        ],
      });
  }
}

export function signingInScreen(view: SigningInView, { commands }: ViewContext): HTMLElement {
  if (view.error !== undefined) {
    return card({
      title: t("signIn.errorTitle"),
      body: [errorLine(view.error)],
      actions: [
        button({ text: t("common.tryAgain"), action: commands.signIn, variant: "primary", focus: true }),
        button({ text: t("common.cancel"), action: commands.cancelSignIn }),
      ],
    });
  }
  const address = view.authorizeUrl;
  const field = h("input", {
    type: "text",
    id: "sign-in-link",
    class: "ds-field",
    readonly: true,
    value: address ?? "",
  }) as HTMLInputElement;
  const fieldRow = h(
    "div",
    { class: "ds-field-row", id: "sign-in-link-row", hidden: true },
    h("label", { for: "sign-in-link" }, t("signIn.linkLabel")),
    field,
  );
  const copied = h("p", { class: "ds-note", role: "status", id: "sign-in-copied" });
  return card({
    title: t("signIn.title"),
    lede: [t("signIn.lede")],
    busy: true,
    body: [statusLine(t(address !== undefined ? "signIn.waiting" : "signIn.opening")), fieldRow, copied],
    actions: [
      button({ text: t("common.cancel"), action: commands.cancelSignIn, variant: "primary", focus: true }),
      button({
        text: t("signIn.copyLink"),
        disabled: address === undefined,
        action: async () => {
          if (address === undefined) return;
          const done = await commands.copyText(address);
          // The parts on show now (a redraw may have kept older nodes in their places).
          const note = document.getElementById("sign-in-copied") ?? copied;
          const row = document.getElementById("sign-in-link-row") ?? fieldRow;
          note.textContent = t(done ? "signIn.copied" : "signIn.copyBelow");
          if (!done) {
            row.hidden = false;
            liveBox("sign-in-link", field).select();
          }
        },
      }),
    ],
  });
}

export function serviceStoppedScreen(view: ServiceStoppedView, { commands }: ViewContext): HTMLElement {
  const detail =
    view.errorDetail !== undefined && !view.working ? errorDetail(view.errorDetail, commands.copyText) : null;
  return card({
    title: t("serviceStopped.title"),
    lede: [t("serviceStopped.lede")],
    busy: view.working,
    body: [
      view.working ? statusLine(t("serviceStopped.restarting")) : null,
      view.error !== undefined ? errorLine(view.error) : null,
      ...(detail?.body ?? []),
    ],
    actions: [
      button({
        text: t("common.restart"),
        action: commands.restartService,
        variant: "primary",
        focus: true,
        disabled: view.working,
      }),
      ...(detail?.actions ?? []),
      button({ text: t("serviceStopped.showLogs"), action: commands.showLogs }),
    ],
  });
}

export function updateRequiredScreen(view: UpdateRequiredView, { commands }: ViewContext): HTMLElement {
  const body = [
    view.progress !== undefined ? statusLine(view.progress) : null,
    view.error !== undefined ? errorLine(view.error) : null,
  ];
  if (view.variant === "app") {
    return card({
      title: t("updateRequired.appTitle"),
      lede: [t("updateRequired.appLede")],
      busy: view.working,
      body,
      actions: [
        button({
          text: t("updateRequired.updateApp"),
          action: commands.updateApp,
          variant: "primary",
          focus: true,
          disabled: view.working,
        }),
        button({ text: t("common.downloadFromSite"), action: () => commands.openLink("download") }),
      ],
    });
  }
  return card({
    title: t("updateRequired.cliTitle"),
    lede: [t("updateRequired.cliLede")],
    busy: view.working,
    body,
    actions: view.working
      ? []
      : [button({ text: t("common.tryAgain"), action: commands.updateCli, variant: "primary", focus: true })],
  });
}

export function repairScreen(view: RepairView, { commands }: ViewContext): HTMLElement {
  const lede = t(view.reason === "missing" ? "repair.missing" : "repair.unresponsive");
  const block = updateBlock(view.working ? undefined : view.update, commands);
  const error = view.error !== undefined ? errorLine(view.error) : null;
  if (!view.canReinstall) {
    // The download offer of a "not-configured" block would repeat the first button.
    const placed = block.notConfigured ? { ...block, action: null } : block;
    return card({
      title: t("repair.title"),
      lede: [lede],
      body: [note(...splitCode(t("repair.noBundledCli", { variable: "TESSMEREL_DESKTOP_CLI" }))), error, block.body],
      actions: placeActions(
        [
          { text: t("repair.download"), action: () => commands.openLink("download"), variant: "primary", focus: true },
          { text: t("common.tryAgain"), action: commands.retryBoot },
        ],
        placed,
      ),
    });
  }
  return card({
    title: t("repair.title"),
    lede: [lede],
    busy: view.working,
    body: [view.working ? statusLine(t("repair.reinstalling")) : null, error, block.body],
    actions: placeActions(
      [
        {
          text: t("repair.reinstall"),
          action: commands.repair,
          variant: "primary",
          focus: true,
          disabled: view.working,
        },
      ],
      block,
    ),
  });
}

export function connectionLostScreen(view: ConnectionLostView, { commands }: ViewContext): HTMLElement {
  const useLocal = (primary: boolean) =>
    button({
      text: t("connection.useLocal"),
      action: () => commands.connect("local"),
      variant: primary ? "primary" : "plain",
      focus: primary,
    });
  if (view.working) {
    return card({
      title: t("connection.connecting", { label: view.label }),
      lede: [t("connection.connectingLede")],
      busy: true,
      body: [statusLine(t("connection.oneMoment"))],
      actions: [useLocal(true)],
    });
  }
  return card({
    title: t("connection.lostTitle", { label: view.label }),
    lede: [t("connection.lostLede", { label: view.label })],
    body: [view.error !== undefined ? errorLine(view.error) : null],
    actions: [
      button({ text: t("common.tryAgain"), action: commands.retryConnection, variant: "primary", focus: true }),
      useLocal(false),
    ],
  });
}

export function pageLostScreen(view: PageLostView, { commands }: ViewContext): HTMLElement {
  const back = view.lastPlace;
  return card({
    title: t("pageLost.title"),
    lede: [t(view.reason === "ended" ? "pageLost.ended" : "pageLost.refused")],
    actions: [
      ...(back !== undefined
        ? [button({ text: t("pageLost.reload"), action: () => commands.goTo(back), variant: "primary", focus: true })]
        : []),
      button({
        text: t("connection.useLocal"),
        action: () => commands.goTo(`tessmerel://open?path=${encodeURIComponent(view.workbenchPath)}`),
        variant: back === undefined ? "primary" : "plain",
        focus: back === undefined,
      }),
    ],
  });
}
