// A fake native side for page tests. installFakeNative is self-contained (it
// closes over nothing), so the browser tests can also install it in the page
// from its source text, with the same handler table.

export interface FakeRoute {
  status: number;
  body?: unknown;
  /** Fail the request with this error instead of answering. */
  error?: unknown;
}

export interface FakeNativeOptions {
  /** Signed-in profile id, or null when signed out. */
  authState?: string | null;
  /** How many runtime_context calls fail before one answers. */
  runtimeContextFailures?: number;
  serverConfigFails?: boolean;
  webviewVersion?: string;
  /** Service answers by "METHOD /path" (path with its query); "*" answers every other path. */
  routes?: Record<string, FakeRoute | FakeRoute[]>;
  /** Answers for further commands. */
  answers?: Record<string, unknown>;
  /** Commands that fail with this error (the AppError record or a text). */
  failures?: Record<string, unknown>;
  /** Commands whose answers wait until release(command) is called. */
  hold?: string[];
  /** Events the native side sends while it works on a command, before it answers. */
  emitWhile?: Record<string, { event: string; payload: unknown }[]>;
}

export interface FakeCall {
  cmd: string;
  args: unknown;
  at: number;
}

export interface FakeNativeCore {
  calls: FakeCall[];
  transport: {
    invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
    listen(event: string, handler: (e: { event: string; payload: unknown }) => void): () => void;
  };
  emit(event: string, payload: unknown): void;
  setRoute(key: string, route: FakeRoute | FakeRoute[]): void;
  /** Lets the held calls of a command answer, and later ones answer at once. */
  release(cmd: string): void;
  /** Holds the answers of a command from now on, until release(command). */
  hold(cmd: string): void;
  /** Files written through the fs plugin, by base directory and path. */
  files: Record<string, string>;
  options: FakeNativeOptions;
}

export function installFakeNative(options: FakeNativeOptions): FakeNativeCore {
  const calls: FakeCall[] = [];
  const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
  const routes: Record<string, FakeRoute | FakeRoute[]> = { "GET /status": { status: 200, body: { ok: true } }, ...(options.routes ?? {}) };
  let runtimeFailures = options.runtimeContextFailures ?? 0;
  const files: Record<string, string> = {};
  const held = new Set(options.hold ?? []);
  const waiting = new Map<string, (() => void)[]>();
  const fileKey = (args: Record<string, unknown>) =>
    `${String((args.options as { baseDir?: string } | undefined)?.baseDir ?? "")}:${String(args.path)}`;

  // MessagePack {status, body} written by hand, so this runs without imports.
  const packResponse = (status: number, body: Uint8Array): Uint8Array => {
    const out: number[] = [0x82, 0xa6, ...Array.from("status", (c) => c.charCodeAt(0))];
    if (status < 128) out.push(status);
    else out.push(0xcd, status >> 8, status & 0xff);
    out.push(0xa4, ...Array.from("body", (c) => c.charCodeAt(0)));
    const n = body.length;
    if (n < 256) out.push(0xc4, n);
    else if (n < 65536) out.push(0xc5, n >> 8, n & 0xff);
    else out.push(0xc6, (n >>> 24) & 0xff, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    const bytes = new Uint8Array(out.length + n);
    bytes.set(out);
    bytes.set(body, out.length);
    return bytes;
  };

  const serve = (args: Record<string, unknown>): Uint8Array => {
    const key = `${String(args.method)} ${String(args.path).replace(/^\/api\/v1/, "")}`;
    const bare = key.split("?")[0];
    let route = routes[key] ?? routes[bare] ?? routes["*"];
    if (Array.isArray(route)) route = route.length > 1 ? route.shift()! : route[0];
    if (!route) route = { status: 404, body: { code: "not_found", title: "Not found" } };
    if (route.error !== undefined) throw route.error;
    const text = route.body === undefined ? "" : typeof route.body === "string" ? route.body : JSON.stringify(route.body);
    return packResponse(route.status, new TextEncoder().encode(text));
  };

  const handlers: Record<string, (args: Record<string, unknown>) => unknown> = {
    runtime_context: () => {
      if (runtimeFailures > 0) {
        runtimeFailures--;
        throw { kind: "NotInitialized" };
      }
      return { mode: "child", instanceLabel: "default" };
    },
    webview_version: () => options.webviewVersion ?? "2.50.6",
    app_commit_hash: () => "0000000",
    get_server_config: () => {
      if (options.serverConfigFails) throw { kind: "Http", message: "config unavailable" };
      // Like a build for the fake service, which names its update host; here the page's own origin.
      const update = typeof location === "undefined" ? "https://127.0.0.1" : location.origin;
      return { apiBase: "https://127.0.0.1/api/v1", mediaBase: "https://127.0.0.1/media", fcm: null, outside: { updateHost: update } };
    },
    set_api_locale: () => null,
    set_app_active: () => null,
    auth_state: () => options.authState ?? null,
    account_restriction: () => null,
    list_saved_accounts: () => [],
    registration_mode: () => "open",
    google_sign_in_available: () => false,
    google_sign_in_begin: () => null,
    google_sign_in_cancel: () => null,
    "plugin:os|locale": () => "en-US",
    "plugin:app|version": () => "1.0.4",
    "plugin:geolocation|check_permissions": () => ({ location: "prompt", coarseLocation: "prompt" }),
    "plugin:geolocation|request_permissions": () => ({ location: "granted", coarseLocation: "granted" }),
    "plugin:os|platform": () => "linux",
    // As the program answers with nothing published; apply then has nothing to install.
    "plugin:hotswap|hotswap_configure": () => null,
    "plugin:hotswap|hotswap_notify_ready": () => null,
    "plugin:hotswap|hotswap_check": () => ({ available: false, version: null, sequence: null, notes: null, mandatory: null, bundle_size: null }),
    "plugin:hotswap|hotswap_apply": () => {
      throw "no pending update — call check first";
    },
    "plugin:hotswap|hotswap_current_version": () => ({ version: null }),
    request: (args) => serve(args),
    "plugin:opener|open_url": () => null,
    "plugin:fs|mkdir": () => null,
    // Like the program's access table: the download folder takes byte
    // writes only, as base64 text or an array of numbers.
    "plugin:fs|write_file": (args) => {
      const data = args.data;
      const bytes = typeof data === "string" ? Uint8Array.from(atob(data), (c) => c.charCodeAt(0)) : new Uint8Array(data as number[]);
      files[fileKey(args)] = new TextDecoder().decode(bytes);
      return null;
    },
    ws_connect: () => null,
    ws_reconnect: () => null,
    ws_status: () => false,
    // Queued for the service; a test answers with a frame of its own.
    ws_send: () => null,
    ws_log_event: () => null,
  };

  const emit = (event: string, payload: unknown) => {
    for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
  };

  return {
    calls,
    options,
    files,
    setRoute(key, route) {
      routes[key] = route;
    },
    hold(cmd) {
      held.add(cmd);
    },
    release(cmd) {
      held.delete(cmd);
      for (const go of waiting.get(cmd) ?? []) go();
      waiting.delete(cmd);
    },
    emit,
    transport: {
      async invoke(cmd, args) {
        calls.push({ cmd, args, at: Date.now() });
        for (const sent of options.emitWhile?.[cmd] ?? []) emit(sent.event, sent.payload);
        if (held.has(cmd)) {
          await new Promise<void>((go) => waiting.set(cmd, [...(waiting.get(cmd) ?? []), go]));
        }
        if (options.failures && cmd in options.failures) throw options.failures[cmd];
        if (options.answers && cmd in options.answers) return options.answers[cmd];
        const handler = handlers[cmd];
        if (!handler) throw `Command ${cmd} not found`;
        return handler(args ?? {});
      },
      listen(event, handler) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event)!.add(handler);
        return () => listeners.get(event)?.delete(handler);
      },
    },
  };
}
