// Usage: node scripts/list-failures.mjs <results dir> <suite>
// Prints each failed test of one lane with the path of a log that holds its
// output, read from the report the lane's runner wrote (CTest's JUnit file,
// Vitest's JSON report or node's TAP output). The logs go to
// <results dir>/logs/<suite>/.
import fs from "node:fs";
import path from "node:path";

const [resultsDir, suite] = process.argv.slice(2);
const logDir = path.join(resultsDir, "logs", suite);
const report = (extension) => path.join(resultsDir, `${suite}.${extension}`);

const entities = { lt: "<", gt: ">", amp: "&", quot: '"', apos: "'" };
const unescapeXml = (text) =>
  text.replace(/&(lt|gt|amp|quot|apos|#x?[0-9a-fA-F]+);/g, (_, name) => {
    if (name[0] !== "#") return entities[name];
    return String.fromCodePoint(name[1] === "x" ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10));
  });

function writeLog(name, text) {
  fs.mkdirSync(logDir, { recursive: true });
  const file = path.join(logDir, `${name.replace(/[^A-Za-z0-9._-]+/g, "_").slice(0, 150)}.log`);
  fs.writeFileSync(file, text);
  return path.relative(process.cwd(), file);
}

function fromJunit(file) {
  const xml = fs.readFileSync(file, "utf8");
  const failed = [];
  for (const match of xml.matchAll(/<testcase name="([^"]*)"[^>]*status="fail"[^>]*>([\s\S]*?)<\/testcase>/g)) {
    const name = unescapeXml(match[1]);
    const out = /<system-out>([\s\S]*?)<\/system-out>/.exec(match[2]);
    failed.push({ name, log: writeLog(name, out ? unescapeXml(out[1]) : "(no output recorded)\n") });
  }
  return failed;
}

function fromVitest(file) {
  const result = JSON.parse(fs.readFileSync(file, "utf8"));
  const failed = [];
  for (const testFile of result.testResults) {
    const where = path.relative(process.cwd(), testFile.name);
    const tests = testFile.assertionResults.filter((t) => t.status === "failed");
    for (const t of tests) {
      const name = `${where}: ${t.fullName}`;
      failed.push({ name, log: writeLog(name, (t.failureMessages || []).join("\n\n")) });
    }
    if (!tests.length && testFile.status === "failed") {
      const name = `${where}: ${(testFile.message || "").split("\n")[0]}`;
      failed.push({ name, log: writeLog(where, testFile.message || "") });
    }
  }
  return failed;
}

function fromTap(file) {
  const lines = fs.readFileSync(file, "utf8").split("\n");
  const failed = [];
  lines.forEach((line, index) => {
    const match = /^( *)not ok \d+ - (.*)$/.exec(line);
    if (!match) return;
    // The failure's YAML block follows, indented deeper than its line.
    const block = [line];
    for (let i = index + 1; i < lines.length && (lines[i].startsWith(`${match[1]}  `) || lines[i] === ""); ++i) block.push(lines[i]);
    failed.push({ name: match[2], log: writeLog(match[2], `${block.join("\n")}\n`) });
  });
  return failed;
}

let failed = [];
if (fs.existsSync(report("junit.xml"))) failed = fromJunit(report("junit.xml"));
else if (fs.existsSync(report("vitest.json"))) failed = fromVitest(report("vitest.json"));
else if (fs.existsSync(report("tap"))) failed = fromTap(report("tap"));
for (const { name, log } of failed) console.log(`  ${name}\n    log: ${log}`);
if (!failed.length) console.log("  (no test named: the lane failed before or outside its tests; see its output above)");
