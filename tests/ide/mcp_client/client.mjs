// Drives a running tamo-ide tool server with the official MCP TypeScript SDK
// client, as an agent would: connect with nothing but the URL, list the tools,
// call one that succeeds, one that fails and one with bad arguments, and in
// desktop mode read a page's console through the tool server.
//
// Usage: node client.mjs desktop|headless http://127.0.0.1:9877/mcp
// Exits 0 when every check holds; prints each step.

import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

const [mode, url] = process.argv.slice(2);
if (!["desktop", "headless"].includes(mode) || !url) {
  console.error("usage: node client.mjs desktop|headless URL");
  process.exit(2);
}

function step(text) {
  console.log(`ok: ${text}`);
}

// Calls a tool and checks the shape every result has: the reply object as
// structured content and as the one text item.
async function call(client, name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.content.length, 1, `${name}: one content item`);
  assert.equal(r.content[0].type, "text", `${name}: a text item`);
  assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent, `${name}: text = structured`);
  assert.equal(r.isError, "error" in r.structuredContent, `${name}: isError follows "error"`);
  return r;
}

async function rejects(promise, code, pattern) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof McpError, `an MCP error, got ${e}`);
    assert.equal(e.code, code);
    assert.match(e.message, pattern);
    return true;
  });
}

const client = new Client({ name: "tamo-ide-test", version: "1.0.0" });
await client.connect(new StreamableHTTPClientTransport(new URL(url)));
assert.equal(client.getServerVersion().name, "tamo-ide");
assert.equal(client.getServerVersion().version, "0.1.0");
assert.ok(client.getServerCapabilities().tools, "tools capability");
assert.match(client.getInstructions() ?? "", mode === "desktop" ? /web views/ : /poller/);
assert.equal(client.transport.sessionId, undefined, "no session id is issued");
step(`connected (${client.transport.protocolVersion})`);

await client.ping();
step("ping");

// The MCP list is the REST catalogue with schemas: same names, same order.
const { tools } = await client.listTools();
const catalogue = await (await fetch(new URL("/mcp/tools", url))).json();
assert.deepEqual(
  tools.map((t) => [t.name, t.description]),
  catalogue.tools.map((t) => [t.name, t.description]),
);
for (const t of tools) {
  assert.equal(t.inputSchema.type, "object", t.name);
  assert.equal(t.inputSchema.$schema, "https://json-schema.org/draft/2020-12/schema", t.name);
}
const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
for (const name of ["brain_remember", "brain_recall", "brain_forget", "brain_ensure_collection"]) {
  assert.ok(byName[name], name);
}
assert.deepEqual(byName.brain_recall.inputSchema.required, ["query"]);
assert.deepEqual(byName.brain_recall.inputSchema.properties.top_k, {
  type: "integer",
  description: "Number of results wanted",
  default: 5,
});
step(`listed ${tools.length} tools`);

if (mode === "desktop") {
  assert.deepEqual(byName.webview_console.inputSchema.properties.limit.default, 100);

  const list = await call(client, "webview_list");
  assert.equal(list.isError, false);
  assert.equal(list.structuredContent.windows[0].name, "tray-panel");
  step("webview_list succeeds");

  const click = await call(client, "webview_click", { window: "nope", selector: "#a" });
  assert.equal(click.isError, true);
  assert.deepEqual(click.structuredContent, { error: 'window "nope" not found' });
  step("webview_click on a missing window fails as a tool");

  await rejects(
    client.callTool({ name: "webview_console", arguments: { limit: "5" } }),
    -32602,
    /invalid arguments for tool "webview_console": parameter "limit" must be an integer/,
  );
  await rejects(client.callTool({ name: "webview_nope", arguments: {} }), -32602, /unknown tool/);
  step("bad arguments and unknown tools are refused");

  // The page's console, read back through the tool server.
  const marker = `mcp client ${process.pid}`;
  let seen = false;
  for (let i = 0; i < 100 && !seen; i++) {
    await call(client, "webview_eval", { code: `console.log(${JSON.stringify(marker)}, 6 * 7)` });
    await new Promise((r) => setTimeout(r, 100));
    const c = await call(client, "webview_console", { level: "log" });
    seen = (c.structuredContent.messages ?? []).some((m) => m.message === `${marker} 42`);
  }
  assert.ok(seen, "the page's console line came back");
  step("read the page's console");

  // A screenshot comes as an image item, not as text of base64.
  const shot = await client.callTool({ name: "webview_screenshot", arguments: {} });
  assert.equal(shot.isError, false, JSON.stringify(shot.structuredContent).slice(0, 200));
  assert.equal(shot.content.length, 1);
  assert.equal(shot.content[0].type, "image");
  assert.equal(shot.content[0].mimeType, "image/png");
  const png = Buffer.from(shot.content[0].data, "base64");
  assert.equal(png.subarray(0, 8).toString("hex"), "89504e470d0a1a0a", "a PNG signature");
  step("webview_screenshot is a PNG image");
} else {
  const status = await call(client, "job_status");
  assert.equal(status.isError, false);
  assert.equal(typeof status.structuredContent.cycle, "number");
  assert.equal(status.structuredContent.dry_run, false);
  const dry = await call(client, "job_set_dry_run", { enabled: true });
  assert.deepEqual(dry.structuredContent, { dry_run: true });
  step("job_status and job_set_dry_run succeed");

  // The memory service is unreachable in the test: the call fails as a tool.
  const recall = await call(client, "brain_recall", { query: "anything" });
  assert.equal(recall.isError, true);
  assert.equal(typeof recall.structuredContent.error, "string");
  step("brain_recall against an unreachable service fails as a tool");

  await rejects(
    client.callTool({ name: "job_set_dry_run", arguments: { enabled: "yes" } }),
    -32602,
    /parameter "enabled" must be a boolean/,
  );
  await rejects(client.callTool({ name: "brain_forget", arguments: {} }), -32602, /"id"/);
  await rejects(client.callTool({ name: "webview_list", arguments: {} }), -32602, /unknown tool/);
  step("bad arguments and unknown tools are refused");
}

await client.close();
step("closed");
