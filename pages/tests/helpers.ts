import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, vi } from "vitest";
import { commands, setBridge, type Bridge } from "../src/bridge";
import { startPage } from "../src/app";
import { Frame } from "../src/frame";
import type { PageKind, PageState } from "../src/types";

const FIXTURES = join(__dirname, "fixtures");

/** A fresh copy of the fixture of a page kind. */
export function fixture<K extends PageKind>(kind: K): PageState & { view: Extract<PageState["view"], { page: K }> } {
  return JSON.parse(readFileSync(join(FIXTURES, `${kind}.json`), "utf8"));
}

/** A copy of a fixture with some view keys replaced or (with undefined) removed. */
export function withView<K extends PageKind>(
  kind: K,
  changes: Partial<Record<string, unknown>>,
  base?: PageState,
): PageState & { view: Extract<PageState["view"], { page: K }> } {
  const state = (base ? structuredClone(base) : fixture(kind)) as PageState & {
    view: Extract<PageState["view"], { page: K }>;
  };
  const view = state.view as unknown as Record<string, unknown>;
  for (const [key, value] of Object.entries(changes)) {
    if (value === undefined) delete view[key];
    else view[key] = value;
  }
  return state;
}

export interface Call {
  command: string;
  args?: Record<string, unknown>;
}

/**
 * A stand-in for the bridge the application injects: records every command
 * and answers each with the handler given for it (null by default).
 */
export class FakeBridge implements Bridge {
  calls: Call[] = [];
  answers = new Map<string, (args?: Record<string, unknown>) => unknown>();
  listeners = new Map<string, ((payload: unknown) => void)[]>();
  unlistened = 0;

  invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push(args === undefined ? { command } : { command, args });
    const answer = this.answers.get(command);
    try {
      return Promise.resolve(answer ? answer(args) : null);
    } catch (error) {
      return Promise.reject(error);
    }
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<() => Promise<void>> {
    const list = this.listeners.get(event) ?? [];
    list.push(handler);
    this.listeners.set(event, list);
    return Promise.resolve(async () => {
      this.unlistened += 1;
    });
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  /** Makes a command fail with a text. */
  fail(command: string, message: string): void {
    this.answers.set(command, () => {
      throw new Error(message);
    });
  }

  /** The commands other than `page_state` and `fit_notice`, in order. */
  actions(): Call[] {
    return this.calls.filter((call) => call.command !== "page_state" && call.command !== "fit_notice");
  }
}

export function installBridge(): FakeBridge {
  const bridge = new FakeBridge();
  setBridge(bridge);
  return bridge;
}

afterEach(() => {
  setBridge(null);
  document.body.replaceChildren();
  document.documentElement.removeAttribute("data-ds-theme");
  localStorage.clear();
  vi.restoreAllMocks();
});

/** Lets pending promise callbacks run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
}

/** The whole page started as the application starts it, on `state` from a fake bridge, once settled. */
export async function startPageOn(state: () => PageState): Promise<{ bridge: FakeBridge; root: HTMLElement }> {
  const bridge = installBridge();
  const root = document.createElement("div");
  document.body.appendChild(root);
  bridge.answers.set("page_state", state);
  startPage({ root, win: window });
  await settle();
  return { bridge, root };
}

export const NOW = Date.parse("2026-12-14T05:30:00Z");

export interface Mounted {
  root: HTMLElement;
  frame: Frame;
  bridge: FakeBridge;
}

/** A root element and a frame drawing into it, acting through a fake bridge. */
export function mount(
  options: { prefersLight?: boolean; ResizeObserver?: typeof ResizeObserver; now?: () => number } = {},
): Mounted {
  const bridge = installBridge();
  const root = document.createElement("div");
  root.id = "root";
  document.body.appendChild(root);
  const frame = new Frame({
    root,
    commands,
    prefersLight: () => options.prefersLight ?? false,
    storage: () => localStorage,
    now: options.now ?? (() => NOW),
    ResizeObserver: options.ResizeObserver,
  });
  return { root, frame, bridge };
}

/** Draws a state and returns the root. */
export function draw(state: PageState, mounted: Mounted = mount()): Mounted {
  mounted.frame.redraw(state);
  return mounted;
}

export function buttons(root: ParentNode): HTMLButtonElement[] {
  return Array.from(root.querySelectorAll("button"));
}

export function buttonTexts(root: ParentNode): string[] {
  return buttons(root).map((b) => b.textContent ?? "");
}

export function actionTexts(root: ParentNode): string[] {
  return Array.from(root.querySelectorAll("[data-actions] button")).map((b) => b.textContent ?? "");
}

export function byText(root: ParentNode, text: string): HTMLButtonElement {
  const found = buttons(root).find((b) => b.textContent === text);
  if (!found) throw new Error(`no button "${text}" among ${JSON.stringify(buttonTexts(root))}`);
  return found;
}

export function isPrimary(element: Element): boolean {
  return element.classList.contains("ds-button--primary");
}

export function hasFocusMark(element: Element): boolean {
  return element.hasAttribute("data-focus-first");
}

export function text(root: ParentNode): string {
  return (root as Element).textContent ?? "";
}

/** Clicks a button and lets its command run. */
export async function press(root: ParentNode, label: string): Promise<void> {
  byText(root, label).click();
  await settle();
}
