// What the window tests and the benchmark read from the page: its script
// errors and content-policy violations, and when its first screen was drawn.

export interface PageReport {
  problems: string[];
  firstFrame: { screen: string; at: number } | null;
}

declare global {
  interface Window {
    __tw_page?: PageReport;
  }
}

export function installReport(win: Window, doc: Document): PageReport {
  const report: PageReport = { problems: [], firstFrame: null };
  win.__tw_page = report;
  win.addEventListener('error', (e) => {
    report.problems.push(`script error: ${(e as ErrorEvent).message ?? 'unknown'}`);
  });
  win.addEventListener('unhandledrejection', (e) => {
    report.problems.push(`unhandled rejection: ${String((e as PromiseRejectionEvent).reason)}`);
  });
  doc.addEventListener('securitypolicyviolation', (e) => {
    const v = e as SecurityPolicyViolationEvent;
    report.problems.push(`content policy: ${v.effectiveDirective} ${v.blockedURI}`);
  });
  return report;
}

// Two animation frames after the first real screen was rendered, it has
// been painted.
export function noteFirstFrame(report: PageReport, screen: string): void {
  if (report.firstFrame || typeof requestAnimationFrame !== 'function') return;
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      if (!report.firstFrame) report.firstFrame = { screen, at: performance.timeOrigin + performance.now() };
    }),
  );
}
