import { readFileSync } from "node:fs";
import { request } from "node:https";
import type { OutsideFetch } from "../native/outsideFetch";

// The page's outside requests, made from a test process to the fake service
// over real HTTPS, trusting the run's CA.

export function fakeServiceFetch(caFile: string): OutsideFetch {
  const ca = readFileSync(caFile);
  return (url, { method, headers, body, signal }) => new Promise((resolve, reject) => {
    const req = request(url, { method, headers, ca, agent: false }, (res) => {
      const chunks: Buffer[] = [];
      res.on("data", (chunk: Buffer) => chunks.push(chunk));
      res.on("end", () => {
        const text = Buffer.concat(chunks).toString("utf8");
        resolve({ status: res.statusCode ?? 0, json: () => JSON.parse(text) });
      });
      res.on("error", reject);
    });
    const abort = () => req.destroy(new DOMException("The request was cancelled", "AbortError"));
    if (signal?.aborted) abort();
    signal?.addEventListener("abort", abort, { once: true });
    req.on("error", reject);
    req.end(body);
  });
}
