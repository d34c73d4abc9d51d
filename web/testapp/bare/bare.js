// A one-line page that reports its first frame the way the wallet's page
// does: two animation frames after it was drawn.
window.__tw_page = {problems: [], firstFrame: null};
requestAnimationFrame(() => requestAnimationFrame(() => {
  window.__tw_page.firstFrame = {screen: 'bare', at: performance.timeOrigin + performance.now()};
}));
