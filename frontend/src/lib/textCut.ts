// Cuts text to a length in UTF-16 units, as the service counts it, without
// leaving half of a surrogate pair behind: a lone half cannot be sent as JSON.

export function cutAtCodePoint(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const cut = text.slice(0, Math.max(0, limit));
  const last = cut.charCodeAt(cut.length - 1);
  return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut;
}
