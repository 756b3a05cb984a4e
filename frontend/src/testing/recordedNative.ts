// A recorded native side for the media commands: staged files kept in
// memory with appends and writes applied to them; each command answers from
// `answers`, or throws what the entry gives; every call is kept with its
// arguments, and a command nobody answers is missing as the bridge says it.
export function recordedNative(answers: Record<string, (args: any) => unknown>) {
  const calls: { cmd: string; args: any }[] = [];
  const staged = new Map<string, Uint8Array>();
  let made = 0;
  const defaults: Record<string, (args: any) => unknown> = {
    stage_media: () => { const id = `s${++made}`; staged.set(id, new Uint8Array()); return id; },
    append_staged_media: ({ id, chunk }) => {
      const bytes = Uint8Array.from(atob(chunk), (c) => c.charCodeAt(0));
      const before = staged.get(id)!;
      const joined = new Uint8Array(before.length + bytes.length);
      joined.set(before);
      joined.set(bytes, before.length);
      staged.set(id, joined);
    },
    resize_staged_media: ({ id, size }) => void staged.set(id, new Uint8Array(size)),
    write_staged_media: ({ id, offset, chunk }) => {
      const bytes = Uint8Array.from(atob(chunk), (c) => c.charCodeAt(0));
      staged.get(id)!.set(bytes, offset);
    },
    discard_staged_media: ({ id }) => void staged.delete(id),
  };
  const callMethod = async <T>(cmd: string, args?: unknown): Promise<T> => {
    calls.push({ cmd, args });
    const answer = answers[cmd] ?? defaults[cmd];
    if (!answer) throw `Command ${cmd} not found`;
    return answer(args) as T;
  };
  return { callMethod, calls, staged, names: () => calls.map((c) => c.cmd) };
}
