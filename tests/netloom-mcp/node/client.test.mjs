// An independent MCP client, the official TypeScript SDK, against the real netloom-mcp binary
// and the stand-in application: lists the tools, compiles every schema, calls every tool.
// Usage: node client.test.mjs <netloom-mcp> <netloom-mcp-standin>
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import Ajv from "ajv";
import addFormats from "ajv-formats";

const [mcpBinary, standInBinary] = process.argv.slice(2);
if (!mcpBinary || !standInBinary) {
  console.error("usage: node client.test.mjs <netloom-mcp> <netloom-mcp-standin>");
  process.exit(2);
}

const dir = mkdtempSync(join(tmpdir(), "netloom-mcp-node-"));
const handshake = join(dir, "mcp-handshake.json");
const journal = join(dir, "journal.jsonl");

function startStandIn() {
  const child = spawn(standInBinary, ["--handshake", handshake, "--journal", journal], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => (line.startsWith("ready ") ? resolve(child) : reject(new Error(line))));
    child.once("exit", (code) => reject(new Error(`stand-in exited with ${code}`)));
  });
}

// A value that the schema accepts, with every declared property filled in.
function sample(schema) {
  if (schema.enum) return schema.enum[0];
  const type = Array.isArray(schema.type) ? schema.type[0] : schema.type;
  switch (type) {
    case "string":
      return schema.format === "uuid" ? "123e4567-e89b-42d3-a456-426614174000" : "1";
    case "integer": {
      const low = Math.max(schema.minimum ?? 0, 1);
      return schema.maximum !== undefined ? Math.min(low, schema.maximum) : low;
    }
    case "boolean":
      return true;
    case "array":
      return [sample(schema.items ?? {})];
    case "object": {
      const out = {};
      for (const [key, property] of Object.entries(schema.properties ?? {})) out[key] = sample(property);
      return out;
    }
    default:
      return "any";
  }
}

let standIn;
let client;
try {
  standIn = await startStandIn();
  const transport = new StdioClientTransport({
    command: mcpBinary,
    args: [],
    env: { NETLOOM_MCP_HANDSHAKE_FILE: handshake, PATH: process.env.PATH ?? "/usr/bin:/bin" },
    stderr: "inherit",
  });
  client = new Client({ name: "netloom-node-client-test", version: "1.0.0" });
  await client.connect(transport);

  const server = client.getServerVersion();
  assert.equal(server.name, "netloom-mcp");
  assert.equal(server.title, "Netloom");
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  assert.match(client.getInstructions(), /^Discover workspaces with list_workspaces/);
  await client.ping();

  const { tools, nextCursor } = await client.listTools();
  assert.equal(nextCursor, undefined);
  assert.equal(tools.length, 42);
  assert.equal(tools[0].name, "get_app_status");
  assert.equal(tools[41].name, "open_diff_view");

  const ajv = new Ajv({ strict: true, allErrors: true });
  addFormats(ajv);
  for (const tool of tools) {
    const validateInput = ajv.compile(tool.inputSchema);
    ajv.compile(tool.outputSchema);
    const args = sample(tool.inputSchema);
    assert.ok(validateInput(args), `${tool.name}: ${JSON.stringify(validateInput.errors)}`);
    assert.ok(!validateInput({ ...args, undeclared: 1 }), `${tool.name} accepts undeclared keys`);

    // The SDK checks structuredContent against the tool's output schema itself.
    const result = await client.callTool({ name: tool.name, arguments: args });
    assert.equal(result.isError, false, `${tool.name}: ${JSON.stringify(result.content)}`);
    assert.deepEqual(result.structuredContent, { command: tool.name, params: args });
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, "text");
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  }

  const unknown = await client.callTool({ name: "Get_App_Status", arguments: {} });
  assert.equal(unknown.isError, true);
  assert.deepEqual(unknown.content, [{ type: "text", text: "Unknown Netloom tool." }]);

  const calls = readFileSync(journal, "utf8").trim().split("\n").map((line) => JSON.parse(line));
  assert.deepEqual(calls.map((call) => call.command), tools.map((tool) => tool.name));
  console.log(`called all ${tools.length} tools through the SDK client`);
} catch (failure) {
  console.error(failure);
  process.exitCode = 1;
} finally {
  await client?.close();
  standIn?.stdin.end();
  if (standIn && standIn.exitCode === null) await new Promise((resolve) => standIn.once("exit", resolve));
  rmSync(dir, { recursive: true, force: true });
}
