// Evaluates the hosted CI service's step and job conditions with the
// service's own expression library (@actions/expressions, which
// scripts/install-deps.sh puts in build/tools/expressions), for
// scripts/ci/workflow_rules.py. One request a line on standard input:
//   {"condition": TEXT, "context": {...}, "status": "success"|"failure"|"cancelled"}
// one answer a line on standard output: {"value": true|false} or
// {"error": MESSAGE}. TEXT may be wrapped in ${{ }}; a condition that calls
// no status function is success() && (TEXT), as the service takes it. The
// status functions give the job's state in `status`; `context` holds the
// contexts by name (github, needs, steps).
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const dist = path.join(root, "build/tools/expressions/node_modules/@actions/expressions/dist");
const { Evaluator, Lexer, Parser, data } = await import(pathToFileURL(path.join(dist, "index.js")));
const { TokenType } = await import(pathToFileURL(path.join(dist, "lexer.js")));
const { truthy } = await import(pathToFileURL(path.join(dist, "result.js")));

const STATUS_FUNCTIONS = ["always", "success", "failure", "cancelled"];
// The contexts that a job's or a step's condition may name.
const CONTEXTS = ["github", "needs", "steps", "job", "runner", "env", "vars", "secrets",
                  "strategy", "matrix", "inputs"];

function evaluate({ condition, context, status }) {
  let text = String(condition).trim();
  if (text.startsWith("${{") && text.endsWith("}}")) {
    text = text.slice(3, -2);
  }
  const calls = (tokens) => tokens.some((token, at) =>
    token.type === TokenType.IDENTIFIER &&
    STATUS_FUNCTIONS.includes(token.lexeme.toLowerCase()) &&
    tokens[at + 1] && tokens[at + 1].type === TokenType.LEFT_PAREN);
  if (!calls(new Lexer(text).lex().tokens)) {
    text = `success() && (${text})`;
  }
  const functions = STATUS_FUNCTIONS.map((name) => ({
    name, minArgs: 0, maxArgs: 0,
    call: () => new data.BooleanData(name === "always" || name === status),
  }));
  const parsed = new Parser(new Lexer(text).lex().tokens, CONTEXTS, functions).parse();
  const scope = JSON.parse(JSON.stringify(context), data.reviver);
  const value = new Evaluator(parsed, scope, new Map(functions.map((f) => [f.name, f]))).evaluate();
  return truthy(value);
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  let answer;
  try {
    answer = { value: evaluate(JSON.parse(line)) };
  } catch (error) {
    answer = { error: String(error && error.message || error) };
  }
  process.stdout.write(JSON.stringify(answer) + "\n");
}
