// The frame every window shares: draws a page state with the theme, the
// focus and announcement rules, the waiting and failure cards, and reports
// the notice's height to the application.

import type { Commands } from "./bridge";
import { PRODUCT, t } from "./catalog";
import { FOCUS_MARK, TITLE_MARK, button, card, errorLine, firstStatus, statusLine } from "./dom";
import { applyTheme, resolveTheme } from "./theme";
import type { PageState } from "./types";
import { drawView, pageKey } from "./views";
import { agentsFocus } from "./views/agents";
import { expandRows, isDisabled, patch } from "./patch";

type ResizeObserverCtor = new (callback: ResizeObserverCallback) => ResizeObserver;

export interface FrameOptions {
  root: HTMLElement;
  commands: Commands;
  /** True when the system asks for a light colour scheme. */
  prefersLight: () => boolean;
  storage: () => Storage | null;
  now?: () => number;
  ResizeObserver?: ResizeObserverCtor;
}

export function isEnabled(element: Element | null | undefined): element is HTMLElement {
  return element instanceof HTMLElement && !isDisabled(element) && !element.hidden;
}

/** What the focus was on: its id, else the text of a button. */
interface FocusNote {
  id: string | null;
  text: string | null;
}

function describeFocus(element: Element): FocusNote {
  const id = element.id || null;
  return { id, text: id === null && element instanceof HTMLButtonElement ? element.textContent : null };
}

export class Frame {
  /** The state on show. */
  current: PageState | null = null;
  /**
   * The control that last had the focus inside the root, kept when it lost the focus by being
   * disabled or removed (the web engine then moves the focus to the body), and dropped when the
   * user moved the focus away from an enabled control.
   */
  private lastFocus: FocusNote | null = null;
  private lastPageKey: string | null = null;
  private lastStatusKey: string | null = null;
  private disconnectNotice: (() => void) | null = null;
  private lastNoticeHeight = 0;
  private waitingShown = false;
  /** What the failure card's "Try again" runs (the loader's refresh). */
  retry: () => void = () => undefined;

  constructor(private readonly options: FrameOptions) {
    const { root } = options;
    root.addEventListener("focusin", (event) => {
      if (event.target instanceof Element && event.target !== root) this.lastFocus = describeFocus(event.target);
    });
    root.addEventListener("focusout", (event) => {
      if ((event as FocusEvent).relatedTarget) return;  // the next focusin notes where it went
      const target = event.target;
      // Only a plainly disabled or hidden control loses the focus by itself (one disabled while
      // focused keeps it): any other was left by the user.
      if (target instanceof HTMLElement && target.isConnected && !(target as HTMLButtonElement).disabled && !target.hidden)
        this.lastFocus = null;
    });
  }

  /** What had the focus before a redraw: the focused control inside the root, else the one it lost to being disabled. */
  private focusBefore(): FocusNote | null {
    const { root } = this.options;
    const active = this.doc.activeElement;
    if (active && active !== root && root.contains(active)) return describeFocus(active);
    if (!active || active === this.doc.body) return this.lastFocus;
    return null;
  }

  private get doc(): Document {
    return this.options.root.ownerDocument;
  }

  redraw(state: PageState): void {
    const { root } = this.options;
    const previous = this.current;
    this.current = state;

    applyTheme(this.doc, resolveTheme(state.theme, this.options.prefersLight()), this.options.storage);
    if (root.dataset.platform !== String(state.platform)) root.dataset.platform = String(state.platform);
    if (root.dataset.page !== state.view.page) root.dataset.page = state.view.page;

    const focused = this.focusBefore();
    const focusedId = focused?.id ?? null;
    const focusedText = focused?.text ?? null;

    const key = pageKey(state.view);
    let screen: HTMLElement;
    try {
      screen = drawView({ state, previous, commands: this.options.commands, now: this.options.now ?? Date.now });
    } catch (error) {
      console.error("could not draw the page:", error);
      this.showFailure(this.retry);
      return;
    }

    const status = firstStatus(screen);
    const statusKey = `${key}:${status?.textContent ?? ""}`;
    if (status && statusKey === this.lastStatusKey) status.removeAttribute("role");
    this.lastStatusKey = statusKey;

    // The same screen is updated in place, so unchanged parts keep their nodes (focus, text
    // selection, scroll positions); a new screen replaces the old one.
    const shown = root.firstElementChild;
    let live = screen;
    if (key === this.lastPageKey && shown !== null && root.childNodes.length === 1) {
      live = patch(shown, screen) as HTMLElement;
    } else {
      live = expandRows(screen) as HTMLElement;
      root.replaceChildren(live);
    }

    this.stopNoticeObserver();
    if (state.view.page === "notice") this.observeNotice(live);

    const page = state.view.page;
    if (key === this.lastPageKey) {
      // The control that had the focus keeps it, also where the redraw rebuilt it elsewhere (the
      // notice's action moves into its strip when the notice turns short).
      if (focusedId !== null || focusedText !== null) {
        const restored = this.restoreFocus(focusedId, focusedText);
        // A control that is only disabled for now keeps its claim (it takes the focus back
        // when it is enabled again); one that is gone hands it on.
        if (restored === "gone" && page === "agents") agentsFocus(root, focusedId)?.focus();
      }
    } else if (page !== "notice") {
      // The notice never takes the focus by itself.
      this.focusNewScreen(live, focused !== null);
    }
    this.lastPageKey = key;
  }

  private restoreFocus(id: string | null, text: string | null): "restored" | "disabled" | "gone" {
    const { root } = this.options;
    const byId = id !== null ? this.doc.getElementById(id) : null;
    if (isEnabled(byId) && root.contains(byId)) {
      byId.focus();
      return "restored";
    }
    if (text !== null) {
      const byText = Array.from(root.querySelectorAll("button")).find((b) => b.textContent === text);
      if (isEnabled(byText)) {
        byText.focus();
        return "restored";
      }
    }
    return byId !== null && root.contains(byId) ? "disabled" : "gone";
  }

  /**
   * Focuses a new screen's focus-marked control, else its first action. A screen without either
   * (the start running again after "Try again") gives its title the focus that the page had
   * (`hadFocus`), so that it stays in the screen instead of falling to the page body.
   */
  private focusNewScreen(screen: HTMLElement, hadFocus: boolean): void {
    const marked = Array.from(screen.querySelectorAll(`[${FOCUS_MARK}]`)).find(isEnabled);
    if (marked) {
      marked.focus();
      return;
    }
    const first = Array.from(screen.querySelectorAll("[data-actions] button")).find(isEnabled);
    if (first) first.focus();
    else if (hadFocus) screen.querySelector<HTMLElement>(`[${TITLE_MARK}]`)?.focus();
  }

  /** The card shown while the state is fetched. */
  showWaiting(): void {
    this.stopNoticeObserver();
    const entering = !this.waitingShown;
    this.waitingShown = true;
    this.options.root.replaceChildren(
      card({ title: PRODUCT, busy: true, body: [statusLine(t("common.starting"))], entering }),
    );
  }

  /** The card shown when the state could not be fetched; "Try again" fetches again. */
  showFailure(retry: () => void): void {
    this.stopNoticeObserver();
    const screen = card({
      title: t("boot.couldNotStart"),
      body: [errorLine(t("boot.pageNotLoaded"))],
      actions: [button({ text: t("common.tryAgain"), variant: "primary", focus: true, action: retry })],
    });
    this.options.root.replaceChildren(screen);
    this.focusNewScreen(screen, false);
  }

  private stopNoticeObserver(): void {
    this.disconnectNotice?.();
    this.disconnectNotice = null;
  }

  private observeNotice(screen: HTMLElement): void {
    const Observer = this.options.ResizeObserver;
    if (!Observer) return;
    const body = this.doc.body;
    const fit = () => {
      const measured = Math.max(screen.getBoundingClientRect().height, body.getBoundingClientRect().height);
      const height = Math.ceil(measured);
      if (!(height > 0) || height === this.lastNoticeHeight) return;
      this.lastNoticeHeight = height;
      this.options.commands.fitNotice(height).catch(() => undefined);
    };
    const observer = new Observer(fit);
    observer.observe(screen);
    observer.observe(body);
    this.disconnectNotice = () => observer.disconnect();
    // A window that waits for its page's first screen before it comes on screen paints no
    // frame, so the observer would only report once it shows: the size goes now, with the
    // screen, and the window comes up at its height. A hidden page may be one made ahead that
    // a new window has just taken (at its estimated height): the size goes even when this page
    // told it before.
    if (this.doc.visibilityState === "hidden") {
      this.lastNoticeHeight = 0;
      fit();
    }
  }

  /** Draws the state on show again (the system appearance changed). */
  refreshTheme(): void {
    if (this.current) this.redraw(this.current);
  }
}
