// Building blocks shared by every screen: elements, code splitting, the card,
// buttons, status and error lines, the error detail block.

import { t } from "./catalog";
import { clearBusy, isBusy, isDisabled, markBusy, on, setStateDisabled } from "./patch";

export type Child = Node | string | null | undefined | false;
export type AttrValue = string | number | boolean | null | undefined | ((event: Event) => void);
export type Attrs = Record<string, AttrValue>;

/** The attribute that marks the control a new screen focuses first. */
export const FOCUS_MARK = "data-focus-first";
/**
 * Marks a card's title: focusable by script only (out of the Tab order), it takes the focus on a
 * new screen that has no control to take it.
 */
export const TITLE_MARK = "data-card-title";
/** The attribute the window layer reads to move the window by its title bar. */
export const DRAG_REGION = "data-tessmerel-drag-region";
/** Marks an error line left by a failed button action. */
const ACTION_ERROR = "data-action-error";
/** Containers that show the error of a failed button action. */
const ERROR_HOST = "[data-card], [data-settings]";

/**
 * Creates an element. An attribute whose value is absent or false is left
 * out, true gives an empty attribute, a function becomes the handler of the
 * event named after "on"; strings become text nodes.
 */
export function h(tag: string, attrs?: Attrs | null, ...children: (Child | Child[])[]): HTMLElement {
  const element = document.createElement(tag);
  setAttrs(element, attrs);
  append(element, children);
  return element;
}

function setAttrs(element: Element, attrs?: Attrs | null): void {
  if (!attrs) return;
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (typeof value === "function") {
      on(element, name.replace(/^on/, "").toLowerCase(), value);
    } else {
      element.setAttribute(name, value === true ? "" : String(value));
      if (name === "disabled") setStateDisabled(element, true);
    }
  }
}

export function append(parent: Node, children: (Child | Child[])[]): void {
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    parent.appendChild(typeof child === "string" ? document.createTextNode(child) : child);
  }
}

/** Splits a text at "<code>" / "</code>": the marked words become code elements. */
export function splitCode(text: string): Node[] {
  const nodes: Node[] = [];
  const pattern = /<code>([\s\S]*?)<\/code>/g;
  let last = 0;
  for (let match = pattern.exec(text); match; match = pattern.exec(text)) {
    if (match.index > last) nodes.push(document.createTextNode(text.slice(last, match.index)));
    nodes.push(h("code", null, match[1]));
    last = match.index + match[0].length;
  }
  if (last < text.length) nodes.push(document.createTextNode(text.slice(last)));
  return nodes;
}

const SVG_NS = "http://www.w3.org/2000/svg";
const MARK_PATHS = [
  "M16 20h96v22H16z",
  "M53 42h22v70H53z",
  "M24 56l20 12-20 12z",
  "M104 56L84 68l20 12z",
];

/** The product mark: four paths in a 128 by 128 view box. */
export function productMark(busy: boolean, entering = false): SVGSVGElement {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 128 128");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  svg.setAttribute("class", ["ds-mark", busy && "is-busy", entering && "is-entering"].filter(Boolean).join(" "));
  MARK_PATHS.forEach((d, index) => {
    const path = document.createElementNS(SVG_NS, "path");
    path.setAttribute("d", d);
    path.setAttribute("class", `ds-mark__part ds-mark__part--${index + 1}`);
    svg.appendChild(path);
  });
  return svg;
}

export function titleBar(): HTMLElement {
  return h("div", { class: "ds-titlebar", [DRAG_REGION]: true });
}

export function statusLine(text: string, extra?: Attrs): HTMLElement {
  return h("p", { class: "ds-status", role: "status", ...extra }, text);
}

export function errorLine(text: string, extra?: Attrs): HTMLElement {
  return h("p", { class: "ds-error", role: "alert", ...extra }, text);
}

export function note(...children: Child[]): HTMLElement {
  return h("p", { class: "ds-note" }, ...children);
}

export interface ButtonOptions {
  text: string;
  action?: () => unknown;
  /** "primary" draws the main button, "link" a text link. */
  variant?: "plain" | "primary" | "link";
  /** Carries the mark the focus rule looks for. */
  focus?: boolean;
  disabled?: boolean;
  id?: string;
  label?: string;
  title?: string;
  className?: string;
  /**
   * Acts on a single press only: the further clicks of a double or triple click are ignored,
   * and so are the repeats of a held key, so a question the first press asks is never answered
   * by the next one.
   */
  singleClick?: boolean;
}

/**
 * A button that disables itself while its action runs. A failed action shows
 * its text as an error line in the nearest card or settings screen,
 * replacing the one an earlier failure left there.
 */
export function button(options: ButtonOptions): HTMLButtonElement {
  const variant = options.variant ?? "plain";
  const element = h(
    "button",
    {
      type: "button",
      class: ["ds-button", `ds-button--${variant}`, options.className].filter(Boolean).join(" "),
      id: options.id,
      "aria-label": options.label,
      title: options.title,
      disabled: options.disabled,
      [FOCUS_MARK]: options.focus,
    },
    options.text,
  ) as HTMLButtonElement;
  const action = options.action;
  if (action && options.singleClick) {
    // A held Enter sends keydown after keydown, each of which the engine turns into a click:
    // only the first press of the key counts.
    on(element, "keydown", (event) => {
      if (event instanceof KeyboardEvent && event.repeat && (event.key === "Enter" || event.key === " "))
        event.preventDefault();
    });
  }
  if (action) {
    // The element comes from the event: a button kept across redraws runs the newest handler.
    on(element, "click", (event) => {
      const self = event.currentTarget as HTMLButtonElement;
      if (isDisabled(self) || isBusy(self)) return;
      if (options.singleClick && event instanceof MouseEvent && event.detail > 1) return;
      const hadFocus = self.ownerDocument.activeElement === self;
      markBusy(self);
      Promise.resolve()
        .then(action)
        .then(
          () => undefined,
          (reason: unknown) => showActionError(self, reason),
        )
        .finally(() => {
          if (!self.isConnected) return;
          clearBusy(self);
          refocus(self, hadFocus);
        });
    });
  }
  return element;
}

/**
 * Gives the focus back to a control that had it before it was disabled for a while (a redraw
 * that replaced the focused control leaves the focus on the page body), unless the focus went
 * somewhere else meanwhile.
 */
export function refocus(control: HTMLElement, hadFocus: boolean): void {
  const doc = control.ownerDocument;
  const nowhere = doc.activeElement === null || doc.activeElement === doc.body;
  if (hadFocus && nowhere && !isDisabled(control)) control.focus();
}

function messageOf(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "string") return reason;
  return "";
}

function showActionError(origin: Element, reason: unknown): void {
  const host = origin.closest(ERROR_HOST);
  if (!host) return;
  host.querySelectorAll(`[${ACTION_ERROR}]`).forEach((old) => old.remove());
  const text = messageOf(reason) || t("common.somethingWentWrong");
  const line = errorLine(text, { [ACTION_ERROR]: true });
  const body = host.querySelector("[data-card-body]");
  (body ?? host).appendChild(line);
}

export interface CardOptions {
  title: string;
  lede?: (string | Node | Node[])[];
  body?: Child[];
  actions?: HTMLElement[];
  busy?: boolean;
  footer?: Child;
  entering?: boolean;
}

/** A screen with the title-bar strip and one centred card. */
export function card(options: CardOptions): HTMLElement {
  const busy = options.busy ?? false;
  const lede = (options.lede ?? []).map((part) =>
    h("p", { class: "ds-lede" }, ...(Array.isArray(part) ? part : [part])),
  );
  const body = h("div", { class: "ds-card__body", "data-card-body": true }, ...(options.body ?? []));
  const actions = options.actions?.length
    ? h("div", { class: "ds-actions", "data-actions": true }, ...options.actions)
    : null;
  return h(
    "div",
    { class: "ds-screen ds-screen--card" },
    titleBar(),
    h(
      "main",
      { class: "ds-main", "aria-busy": busy ? "true" : "false" },
      h(
        "section",
        { class: "ds-card", "data-card": true },
        productMark(busy, options.entering),
        h("h1", { class: "ds-title", [TITLE_MARK]: true, tabindex: "-1" }, options.title),
        lede,
        body,
        actions,
      ),
      options.footer ? h("footer", { class: "ds-footer" }, options.footer) : null,
    ),
  );
}

/** The wordmark, drawn by the stylesheet. */
export function wordmark(): HTMLElement {
  return h("span", { class: "ds-wordmark", role: "img", "aria-label": "Tessmerel" });
}

/** Ids of the error detail block's parts (a screen has at most one). */
const DETAIL_REGION = "error-detail";
const DETAIL_NOTE = "error-detail-note";
const DETAIL_TOGGLE = "error-detail-toggle";

function setDetailOpen(doc: Document, open: boolean): void {
  const region = doc.getElementById(DETAIL_REGION);
  const toggle = doc.getElementById(DETAIL_TOGGLE);
  if (region) region.hidden = !open;
  if (toggle) {
    toggle.setAttribute("aria-expanded", String(open));
    toggle.textContent = t(open ? "errorDetail.hide" : "errorDetail.see");
  }
}

/**
 * The error detail block: a hidden region with the text and a note line for
 * the card body, and the toggle and copy buttons for the card's actions.
 */
export function errorDetail(
  text: string,
  copyText: (text: string) => Promise<boolean>,
): { body: HTMLElement[]; actions: HTMLElement[] } {
  const region = h(
    "pre",
    { class: "ds-error-detail", id: DETAIL_REGION, role: "region", "aria-label": t("errorDetail.region"), hidden: true },
    text,
  );
  const noteLine = h("p", { class: "ds-note", id: DETAIL_NOTE, "aria-live": "polite" });
  const toggle = button({
    text: t("errorDetail.see"),
    id: DETAIL_TOGGLE,
    action: () => setDetailOpen(document, document.getElementById(DETAIL_REGION)?.hidden ?? false),
  });
  toggle.setAttribute("aria-expanded", "false");
  toggle.setAttribute("aria-controls", DETAIL_REGION);
  const copy = button({
    text: t("errorDetail.copy"),
    id: "error-detail-copy",
    action: async () => {
      const copied = await copyText(text);
      const line = document.getElementById(DETAIL_NOTE);
      if (line) line.textContent = t(copied ? "errorDetail.copied" : "errorDetail.copyFailed");
      if (!copied) setDetailOpen(document, true);
    },
  });
  return { body: [region, noteLine], actions: [toggle, copy] };
}

/** The first element with the status role, the element itself included. */
export function firstStatus(screen: Element): Element | null {
  if (screen.getAttribute("role") === "status") return screen;
  return screen.querySelector('[role="status"]');
}
