import { describe, expect, it } from "vitest";
import { commands, copyText, invoke, listen, setBridge } from "../src/bridge";
import { FakeBridge, installBridge } from "./helpers";

describe("bridge", () => {
  it.each([
    [new Error("refused"), "refused"],
    ["`tessmerel login` failed (exit 1).", "`tessmerel login` failed (exit 1)."],
    [{ message: "unknown link docs" }, "unknown link docs"],
    [null, ""],
    [42, "42"],
  ])("a rejection with %o becomes an Error with the text %j", async (reason, message) => {
    const bridge = installBridge();
    bridge.answers.set("open_link", () => Promise.reject(reason));
    const error = await commands.openLink("download").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe(message);
  });

  it("without the injected bridge every call fails with a clear error instead of throwing", async () => {
    setBridge(null);
    delete window.__TESSMEREL__;
    await expect(invoke("page_state")).rejects.toThrow("The application bridge is not available on this page.");
    await expect(listen("shell://page-state", () => undefined)).rejects.toThrow("not available");
  });

  it("uses the bridge the application injects on the window", async () => {
    setBridge(null);
    const injected = new FakeBridge();
    window.__TESSMEREL__ = injected;
    try {
      await commands.stopAgent("a1");
      await commands.retryBoot();
      expect(injected.calls).toEqual([{ command: "stop_agent", args: { id: "a1" } }, { command: "retry_boot" }]);
    } finally {
      delete window.__TESSMEREL__;
    }
  });

  it("copyText answers false when there is no clipboard or writing fails, true when written", async () => {
    expect(await copyText("x")).toBe(false);
    for (const [writeText, expected] of [
      [async () => undefined, true],
      [async () => Promise.reject(new Error("denied")), false],
    ] as const) {
      Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
      expect(await copyText("x")).toBe(expected);
    }
    delete (navigator as { clipboard?: unknown }).clipboard;
  });
});
