// Why a node is down, in the word `korvel watch` uses (its REASONS table; a test holds the
// two together): the fleet message carries the reason's name and the link's whole message.

export const REASONS = {
  NONE: "down",
  REFUSED: "refused",
  CONNECT_TIMED_OUT: "timed out",
  CONNECT_FAILED: "connect failed",
  LOOKUP_TIMED_OUT: "lookup timed out",
  LOOKUP_FAILED: "unknown host",
  NO_REPLY: "no reply",
  CLOSED: "closed",
  READ_FAILED: "read error",
  SEND_FAILED: "send error",
  NOT_READING: "not reading",
  WATCH_FAILED: "socket error",
  SILENT: "no data",
  BAD_FRAMES: "bad frames",
  UNEXPECTED: "internal error",
};

// A failure to connect of another kind says the system's own words, which end its message
// in parentheses ("no route to host").
export function whyDown(reason, message) {
  if (reason === "CONNECT_FAILED" && message.endsWith(")") && message.includes(" (")) {
    return message.slice(message.lastIndexOf(" (") + 2, -1).toLowerCase();
  }
  return REASONS[reason] ?? (message || "down");
}

// A node's reason for being away, or "" while it is up or none is known yet.
export function nodeWhy(node) {
  if (node.state === "up" || (!node.reason && !node.why)) return "";
  return whyDown(node.reason, node.why);
}
