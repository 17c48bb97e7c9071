// The notice window: a strip or a small panel whose height sizes the window.

import { t } from "../catalog";
import { button, h } from "../dom";
import type { NoticeView } from "../types";
import type { ViewContext } from "./context";

const AGENT_STAGES = new Set(["agents-running", "finish-updating"]);

/** Whether the notice has a close control (a notice of an agents stage cannot be dismissed). */
export function noticeCloses(view: NoticeView): boolean {
  return !(view.stage !== undefined && AGENT_STAGES.has(view.stage));
}

export function noticeScreen(view: NoticeView, { commands }: ViewContext): HTMLElement {
  const tone = view.tone === "danger" ? "danger" : "info";
  const agentStage = !noticeCloses(view);
  const icon = h("span", { class: "ds-notice__icon", "aria-hidden": "true" }, tone === "danger" ? "!" : "i");
  const action =
    view.linkLabel !== undefined
      ? button({
          text: view.linkLabel,
          variant: "primary",
          id: "notice-action",
          className: "ds-notice__action",
          action: commands.noticeAction,
        })
      : null;
  const later = view.stage !== undefined;
  const close = () =>
    button({
      text: "×",
      id: "notice-close",
      className: "ds-notice__close",
      label: t(later ? "notice.later" : "notice.dismiss"),
      title: t(later ? "notice.later" : "notice.dismiss"),
      action: commands.dismissNotice,
    });
  const title = h("p", { class: "ds-notice__title" }, view.title);
  const body = view.body !== undefined ? h("p", { class: "ds-notice__body" }, view.body) : null;

  let layout: string;
  let content: (HTMLElement | null)[];
  if (agentStage && view.kind === "note") {
    layout = "strip";
    content = [h("div", { class: "ds-notice__text" }, title), action];
  } else if (view.kind === "update") {
    layout = "update";
    const progress =
      view.progress !== undefined
        ? h(
            "div",
            { class: "ds-progress-row" },
            h("progress", { max: 100, value: view.progress, "aria-label": t("notice.downloading") }),
            h("span", { class: "ds-progress-value" }, `${view.progress}%`),
          )
        : null;
    content = [
      h("div", { class: "ds-notice__text" }, title, body, progress),
      h(
        "div",
        { class: "ds-notice__buttons" },
        later && !agentStage ? button({ text: t("notice.later"), id: "notice-later", action: commands.dismissNotice }) : null,
        action,
      ),
      agentStage ? null : close(),
    ];
  } else {
    layout = "note";
    content = [h("div", { class: "ds-notice__text" }, title, body), h("div", { class: "ds-notice__buttons" }, action), close()];
  }
  return h(
    "div",
    { class: `ds-screen ds-notice ds-notice--${layout} ds-notice--${tone}`, role: "status" },
    icon,
    ...content,
  );
}
