// The figures of an insights record worth listing: numbers and texts, by a
// name made readable from the field's ("replyRate" -> "Reply Rate").

export function insightFigures(record: Record<string, unknown> | null | undefined): [string, string][] {
  return Object.entries(record ?? {})
    .filter(([name, value]) => name !== "showToOthers" && (typeof value === "number" || (typeof value === "string" && value !== "")))
    .map(([name, value]) => [name.replace(/([a-z])([A-Z])/g, "$1 $2").replace(/^./, (c) => c.toUpperCase()), String(value)]);
}
