// Reports every load of the page, so the script can count the reloads after its web process ended.
window.__TERVIA__.invoke("report", { name: "loaded", ok: true, detail: "" });
