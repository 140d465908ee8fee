// Answers of the hosted functions: JSON with CORS for the app's origins.
export function corsHeaders(req: Request, allowedOrigins: readonly string[]): Record<string, string> {
  const origin = req.headers.get('origin') ?? '';
  if (!allowedOrigins.some((o) => o.toLowerCase() === origin.toLowerCase())) return {};
  return {
    'Access-Control-Allow-Origin': origin,
    'Access-Control-Allow-Headers': 'authorization, apikey, content-type, x-client-info',
    'Access-Control-Allow-Methods': 'POST, OPTIONS',
    Vary: 'Origin',
  };
}

export function json(status: number, body: unknown, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(body), {
    status,
    headers: { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', ...headers },
  });
}

export function bearer(req: Request): string | null {
  const h = req.headers.get('authorization') ?? '';
  return /^bearer\s+/i.test(h) ? h.replace(/^bearer\s+/i, '').trim() || null : null;
}

/** Origins the app runs on: the desktop host (its engine's origin and the earlier scheme), plus APP_ORIGINS (comma-separated) of the deployment. */
export function appOrigins(env: (name: string) => string | undefined): string[] {
  return ['https://halvane.localhost', 'halvane://localhost', ...(env('APP_ORIGINS') ?? '').split(',').map((s) => s.trim()).filter(Boolean)];
}
