// The agents window: the agents that hold back an update.

import { t } from "../catalog";
import { DRAG_REGION, FOCUS_MARK, button, errorLine, h, titleBar, type Child } from "../dom";
import { isDisabled, signed, standIn } from "../patch";
import type { AgentRow, AgentSpace, AgentsView, PageState } from "../types";
import type { ViewContext } from "./context";

/** The agent's name for people: its label, with its "about" text after a comma. */
export function agentDisplayName(row: AgentRow): string {
  return row.about ? `${row.label}, ${row.about}` : row.label;
}

/** How long an agent has run, from its start time at the moment of drawing. */
export function runningTime(startedAt: string, now: number): string {
  return runningText(minutesRunning(startedAt, now));
}

/** Whole minutes since `startedAt` (NaN for a start time that cannot be read). */
function minutesRunning(startedAt: string, now: number): number {
  return Math.floor((now - Date.parse(startedAt)) / 60000);
}

function runningText(minutes: number): string {
  if (!Number.isFinite(minutes)) return t("agents.running");
  if (minutes < 1) return t("agents.runningMoment");
  if (minutes < 60) return t("agents.runningMinutes", { minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) {
    const rest = minutes % 60;
    return rest === 0
      ? t("agents.runningHours", { hours })
      : t("agents.runningHoursMinutes", { hours, minutes: rest });
  }
  return t("agents.runningDays", { days: Math.floor(hours / 24) });
}

/**
 * The running times of rows, at one moment: each text is made once per number of minutes (a
 * long list has many rows of the same minute, and filling in a text costs far more than
 * reading a time).
 */
function runningTimes(rows: readonly AgentRow[], now: number): string[] {
  const texts = new Map<number, string>();
  return rows.map((row) => {
    const minutes = minutesRunning(row.startedAt, now);
    let text = texts.get(minutes);
    if (text === undefined) {
      text = runningText(minutes);
      texts.set(minutes, text);
    }
    return text;
  });
}

function allRows(view: AgentsView): AgentRow[] {
  return view.spaces.flatMap((space) => space.agents);
}

/** "{{agent}} stopped." for each agent of the previous state that left the list. */
function stoppedAnnouncement(view: AgentsView, previous: PageState | null): string {
  if (previous?.view.page !== "agents") return "";
  const current = new Set(allRows(view).map((row) => row.id));
  return allRows(previous.view)
    .filter((row) => !current.has(row.id))
    .map((row) => t("agents.stopped", { agent: agentDisplayName(row) }))
    .join(" ");
}

/** The signature of an agent's row: everything it is drawn from. */
function rowSignature(row: AgentRow, view: AgentsView, running: string): string {
  return JSON.stringify([row, view.working, running]);
}

/**
 * A space of the list and its rows. On a redraw of the list a space, and each of its rows, is a
 * stand-in: what is drawn from the same agents, the same `working` and the same running times
 * stays as it is, and only what changed is built.
 */
function spaceItem(space: AgentSpace, view: AgentsView, ctx: ViewContext): HTMLElement {
  const now = ctx.now();
  const running = runningTimes(space.agents, now);
  const rows = space.agents.map((row, i) => rowSignature(row, view, running[i]));
  // JSON texts hold no raw U+0000: the joined signature reads back one way only.
  const signature = [JSON.stringify(space.name), ...rows].join("\u0000");
  const redraw = ctx.previous?.view.page === "agents";
  const item = (row: AgentRow, i: number) => {
    const build = () => signed(agentRow(row, view, running[i], ctx), rows[i]);
    return redraw ? standIn("li", `agent:${row.id}`, rows[i], build) : build();
  };
  const build = () =>
    signed(
      h(
        "section",
        { class: "ds-space", "data-key": `space:${space.name}` },
        h("h2", { class: "ds-space__name" }, space.name),
        h("ul", { class: "ds-space__agents" }, space.agents.map(item)),
      ),
      signature,
    );
  return redraw ? standIn("section", `space:${space.name}`, signature, build) : build();
}

function agentRow(row: AgentRow, view: AgentsView, running: string, ctx: ViewContext): HTMLElement {
  const { commands } = ctx;
  const name = agentDisplayName(row);
  const detail = [row.about, running].filter((part) => part).join(" · ");
  const tag =
    row.state === "stopping" ? t("agents.stopping") : row.state === "failed" ? t("agents.failed") : null;
  return h(
    "li",
    { class: `ds-agent ds-agent--${row.state}`, "data-agent-id": row.id, "data-key": `agent:${row.id}` },
    h(
      "div",
      { class: "ds-agent__text" },
      h("span", { class: "ds-agent__label" }, row.label),
      h("span", { class: "ds-agent__detail" }, detail),
    ),
    tag !== null ? h("span", { class: "ds-agent__tag" }, tag) : null,
    h(
      "div",
      { class: "ds-agent__actions" },
      button({
        text: t("agents.show"),
        label: t("agents.showNamed", { agent: name }),
        id: `show-${row.id}`,
        disabled: view.working,
        // Show takes the place of a pressed Stop: a double click on Stop must not press it.
        singleClick: true,
        action: () => commands.showAgent(row.id),
      }),
      row.state === "stopping"
        ? null
        : button({
            text: t("agents.stop"),
            label: t("agents.stopNamed", { agent: name }),
            id: `stop-${row.id}`,
            disabled: view.working,
            singleClick: true,
            action: () => commands.stopAgent(row.id),
          }),
    ),
  );
}

function stopAllControl(view: AgentsView, count: number, ctx: ViewContext): HTMLElement | null {
  const { commands } = ctx;
  if (count === 0) {
    return view.hold === "restart"
      ? button({ text: t("agents.restart.go"), action: commands.restartToUpdate, variant: "primary" })
      : null;
  }
  const text = view.working
    ? t("agents.stopping")
    : view.confirmingAll
      ? t(`agents.${view.hold}.confirmAll`, { count })
      : t(`agents.${view.hold}.stopAll`);
  return button({
    text,
    id: "agents-stop-all",
    variant: "primary",
    disabled: view.working,
    // The first press asks to confirm: a double click must not answer for the user.
    singleClick: true,
    action: () => commands.stopAllAgents().catch(() => undefined),
  });
}

export function agentsScreen(view: AgentsView, ctx: ViewContext): HTMLElement {
  const rows = allRows(view);
  const restart = view.hold === "restart";
  const lead = restart
    ? t("agents.restart.lead", { version: view.version })
    : view.runningVersion !== undefined
      ? t("agents.finish.lead", { version: view.version, running: view.runningVersion })
      : t("agents.finish.leadUnknown", { version: view.version });

  const listed: Child[] =
    rows.length > 0
      ? [
          h("p", { class: "ds-warning" }, t("agents.warning")),
          h(
            "div",
            {
              class: "ds-agent-list",
              role: "group",
              tabindex: 0,
              "aria-label": t("agents.list"),
              "data-key": "agent-list",
            },
            view.spaces
              .filter((space) => space.agents.length > 0)
              .map((space) => spaceItem(space, view, ctx)),
          ),
        ]
      : [h("p", { class: "ds-note" }, t(restart ? "agents.restart.none" : "agents.finish.none"))];

  return h(
    "div",
    { class: "ds-screen ds-screen--agents" },
    titleBar(),
    h(
      "main",
      { class: "ds-main ds-agents", "aria-busy": view.working ? "true" : "false" },
      // The title and the space around it move the frameless window.
      h(
        "header",
        { class: "ds-agents__header", [DRAG_REGION]: true },
        h("h1", { class: "ds-title" }, t(restart ? "agents.restart.title" : "agents.finish.title")),
      ),
      h("p", { class: "ds-lede" }, lead),
      listed,
      view.terminals > 0 ? h("p", { class: "ds-note" }, t("agents.terminals", { count: view.terminals })) : null,
      view.error !== undefined ? errorLine(view.error) : null,
      h("p", { class: "ds-sr-only", role: "status" }, stoppedAnnouncement(view, ctx.previous)),
      h(
        "div",
        { class: "ds-actions", "data-actions": true },
        button({ text: t("agents.close"), id: "agents-close", action: ctx.commands.closeAgents, focus: true }),
        stopAllControl(view, rows.length, ctx),
      ),
    ),
  );
}

function enabled(element: Element | null | undefined): element is HTMLElement {
  return element instanceof HTMLElement && !isDisabled(element) && !element.hidden;
}

/**
 * Where the focus goes on the agents screen when the focused control is
 * gone: from an agent's "Stop" to its "Show", else the marked control.
 */
export function agentsFocus(root: HTMLElement, lostId: string | null): HTMLElement | null {
  if (lostId?.startsWith("stop-")) {
    const show = root.ownerDocument.getElementById(`show-${lostId.slice("stop-".length)}`);
    if (enabled(show) && root.contains(show)) return show;
  }
  return Array.from(root.querySelectorAll(`[${FOCUS_MARK}]`)).find(enabled) ?? null;
}
