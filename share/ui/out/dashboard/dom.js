// Builds elements from text and attributes only: nothing the server returns
// is ever parsed as HTML, so a title holding markup shows as text.

export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on")) {
      el.addEventListener(key.slice(2), value);
    } else if (key === "class") {
      el.className = value;
    } else {
      el.setAttribute(key, value === true ? "" : String(value));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

let uniqueId = 0;

// A labelled control in its own block; the control gets an id when it has none.
export function field(label, control, hint) {
  if (!control.id) control.id = `f${++uniqueId}`;
  return h("div", { class: "field" }, h("label", { for: control.id }, label), control,
    hint ? h("small", { class: "muted" }, hint) : null);
}

// The message of an API failure, announced to screen readers.
export function errorBox(err) {
  return h("p", { class: "error", role: "alert" }, err instanceof Error ? err.message : String(err));
}

export function notice(text) {
  return h("p", { class: "notice", role: "status" }, text);
}

// A time from the API in the reader's locale; "" for none.
export function when(stamp) {
  if (!stamp) return "";
  const t = new Date(stamp);
  return Number.isNaN(t.getTime()) ? String(stamp) : t.toLocaleString();
}
