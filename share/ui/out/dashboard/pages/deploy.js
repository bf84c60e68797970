// Deploy progress (#/apps/<guid>/deploy/<task>): the task's output polled
// into the page until it finishes, then its outcome; a failure shows the
// server's message and the troubleshooting link the output names.

import { api } from "../api.js";
import { errorBox, h, notice } from "../dom.js";
import { link } from "../routes.js";

// Each poll waits up to this many seconds for new lines.
const waitSeconds = 5;

// The advice link an explained error writes after its summary.
export function troubleshootingLink(lines) {
  for (const line of lines) {
    const m = line.trim().match(/^(https?:\/\/\S+\/troubleshooting\/\S*)$/);
    if (m) return m[1];
  }
  return null;
}

async function follow(taskId, pre, bar, outcome, title) {
  const lines = [];
  let first = 0;
  for (;;) {
    const task = await api.get(`v1/tasks/${encodeURIComponent(taskId)}?wait=${waitSeconds}&first=${first}`);
    if (!pre.isConnected) return;
    for (const line of task.output || []) {
      lines.push(line);
      pre.append(`${line}\n`);
    }
    pre.scrollTop = pre.scrollHeight;
    bar.textContent = `${lines.length} steps`;
    first = task.last;
    if (!task.finished) continue;
    bar.remove();
    if (task.error) {
      title.textContent = "Deployment failed";
      const help = troubleshootingLink(lines);
      outcome.replaceChildren(errorBox(`The deployment failed: ${task.error}`),
        help ? h("p", {}, h("a", { href: help, target: "_blank", rel: "noopener" }, "Troubleshooting advice for this error")) : null);
    } else {
      title.textContent = "Deployed";
      outcome.replaceChildren(notice("The deployment finished."));
    }
    return;
  }
}

export async function deployPage({ match }) {
  const [, guid, taskId] = match;
  // A pre may carry no label: the figure's caption names the output.
  const pre = h("pre", { class: "log", id: "task-output", tabindex: "0" });
  const bar = h("progress", { "aria-label": "Deployment in progress" });
  const outcome = h("div", { id: "task-outcome", "aria-live": "polite" });
  // The heading follows the outcome, so a failed deployment no longer reads as running.
  const title = h("h1", {}, "Deploying");
  follow(taskId, pre, bar, outcome, title).catch((err) => {
    bar.remove();
    title.textContent = "Deployment status unknown";
    outcome.replaceChildren(errorBox(err));
  });
  return h("section", { class: "panel" },
    title,
    bar, h("figure", {}, h("figcaption", {}, "Deployment output"), pre), outcome,
    h("p", {}, h("a", { href: link(`/apps/${guid}`) }, "Back to the content")));
}

export const deployRoute = /^\/apps\/([0-9a-fA-F-]{36})\/deploy\/([A-Za-z0-9_-]+)$/;
