// A classic script, run before the page's inline one: it hears every violation of the policy.
document.addEventListener("securitypolicyviolation", (e) =>
  window.__qev.invoke("report", { violation: e.violatedDirective || e.effectiveDirective, blocked: e.blockedURI }));
