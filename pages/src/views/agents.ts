// The agents window: the agents that hold back an update.

import { t } from "../catalog";
import { DRAG_REGION, FOCUS_MARK, button, errorLine, h, titleBar, type Child } from "../dom";
import { isDisabled, withRows } from "../patch";
import type { AgentRow, AgentsView, PageState } from "../types";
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
function runningTimes(now: number): (row: AgentRow) => string {
  const texts = new Map<number, string>();
  return (row) => {
    const minutes = minutesRunning(row.startedAt, now);
    let text = texts.get(minutes);
    if (text === undefined) {
      text = runningText(minutes);
      texts.set(minutes, text);
    }
    return text;
  };
}

function allRows(view: AgentsView): AgentRow[] {
  return view.spaces.flatMap((space) => space.agents);
}

/** Whether two lists hold the same agents in the same spaces, in the same order. */
function sameAgents(a: AgentsView, b: AgentsView): boolean {
  if (a.spaces.length !== b.spaces.length) return false;
  return a.spaces.every((space, i) => {
    const other = b.spaces[i].agents;
    return space.agents.length === other.length && space.agents.every((row, j) => row.id === other[j].id);
  });
}

/** "{{agent}} stopped." for each agent of the previous state that left the list. */
function stoppedAnnouncement(view: AgentsView, previous: PageState | null): string {
  if (previous?.view.page !== "agents" || sameAgents(view, previous.view)) return "";
  const current = new Set(allRows(view).map((row) => row.id));
  return allRows(previous.view)
    .filter((row) => !current.has(row.id))
    .map((row) => t("agents.stopped", { agent: agentDisplayName(row) }))
    .join(" ");
}

/** Everything an agent's row is drawn from. */
interface RowInputs {
  row: AgentRow;
  running: string;
  working: boolean;
}

/** Whether two agents' rows read the same: the fields a row shows, one by one. */
function sameRow(a: RowInputs, b: RowInputs): boolean {
  return (
    a.row.id === b.row.id &&
    a.row.label === b.row.label &&
    a.row.about === b.row.about &&
    a.row.state === b.row.state &&
    a.running === b.running &&
    a.working === b.working
  );
}

interface SpaceInputs {
  name: string;
  agents: RowInputs[];
}

function sameSpace(a: SpaceInputs, b: SpaceInputs): boolean {
  if (a.name !== b.name || a.agents.length !== b.agents.length) return false;
  for (let i = 0; i < a.agents.length; i += 1) if (!sameRow(a.agents[i], b.agents[i])) return false;
  return true;
}

/**
 * A space of the list and its rows, by key: a redraw compares what each space and each row is
 * drawn from with what it was drawn from on show, and builds only the rows that changed.
 */
function spaceItem(space: SpaceInputs, ctx: ViewContext): HTMLElement {
  return h(
    "section",
    { class: "ds-space", "data-key": `space:${space.name}` },
    h("h2", { class: "ds-space__name" }, space.name),
    withRows(h("ul", { class: "ds-space__agents" }), {
      keys: space.agents.map((inputs) => inputs.row.id),
      inputs: space.agents,
      same: sameRow,
      build: (inputs) => agentRow(inputs, ctx),
    }),
  );
}

function agentList(view: AgentsView, ctx: ViewContext): HTMLElement {
  const running = runningTimes(ctx.now());
  const { working } = view;
  const spaces: SpaceInputs[] = view.spaces
    .filter((space) => space.agents.length > 0)
    .map((space) => ({ name: space.name, agents: space.agents.map((row) => ({ row, running: running(row), working })) }));
  return withRows(
    h("div", {
      class: "ds-agent-list",
      role: "group",
      tabindex: 0,
      "aria-label": t("agents.list"),
      "data-key": "agent-list",
    }),
    { keys: spaces.map((space) => space.name), inputs: spaces, same: sameSpace, build: (space) => spaceItem(space, ctx) },
  );
}

function agentRow({ row, running, working }: RowInputs, ctx: ViewContext): HTMLElement {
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
        disabled: working,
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
            disabled: working,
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
  const count = view.spaces.reduce((sum, space) => sum + space.agents.length, 0);
  const restart = view.hold === "restart";
  const lead = restart
    ? t("agents.restart.lead", { version: view.version })
    : view.runningVersion !== undefined
      ? t("agents.finish.lead", { version: view.version, running: view.runningVersion })
      : t("agents.finish.leadUnknown", { version: view.version });

  const listed: Child[] =
    count > 0
      ? [
          h("p", { class: "ds-warning" }, t("agents.warning")),
          agentList(view, ctx),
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
        stopAllControl(view, count, ctx),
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
