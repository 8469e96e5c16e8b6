// SPDX-License-Identifier: MIT
package tarnu;

import java.util.Map;

// JSON texts written from Java values, for configurations built without string concatenation.
final class Json {
  private Json() {}

  static String object(Map<?, ?> members) {
    StringBuilder out = new StringBuilder();
    value(out, members, "configuration");
    return out.toString();
  }

  private static void value(StringBuilder out, Object v, String where) {
    if (v == null) {
      out.append("null");
    } else if (v instanceof String) {
      string(out, (String) v, where);
    } else if (v instanceof Boolean) {
      out.append(((Boolean) v).booleanValue());
    } else if (v instanceof Long || v instanceof Integer || v instanceof Short || v instanceof Byte) {
      out.append(((Number) v).longValue());
    } else if (v instanceof Map) {
      out.append('{');
      boolean first = true;
      for (Map.Entry<?, ?> e : ((Map<?, ?>) v).entrySet()) {
        if (!(e.getKey() instanceof String)) {
          throw new TarnuException(Status.INVALID_ARG, where + ": a key that is not a String: " + e.getKey());
        }
        String key = (String) e.getKey();
        if (!first) out.append(',');
        first = false;
        string(out, key, where);
        out.append(':');
        value(out, e.getValue(), where + " key '" + key + "'");
      }
      out.append('}');
    } else if (v instanceof Iterable) {
      out.append('[');
      boolean first = true;
      for (Object o : (Iterable<?>) v) {
        if (!first) out.append(',');
        first = false;
        value(out, o, where);
      }
      out.append(']');
    } else {
      throw new TarnuException(Status.INVALID_ARG,
          where + ": a " + v.getClass().getName() + " has no JSON form here (strings, booleans, whole numbers, maps, lists)");
    }
  }

  private static void string(StringBuilder out, String s, String where) {
    out.append('"');
    for (int i = 0; i < s.length(); ++i) {
      char c = s.charAt(i);
      if (Character.isHighSurrogate(c) && i + 1 < s.length() && Character.isLowSurrogate(s.charAt(i + 1))) {
        out.append(c).append(s.charAt(++i));
      } else if (Character.isSurrogate(c)) {
        throw new TarnuException(Status.INVALID_ARG, where + ": a string with a lone surrogate at index " + i);
      } else if (c == '"' || c == '\\') {
        out.append('\\').append(c);
      } else if (c < 0x20) {
        out.append(String.format("\\u%04x", (int) c));
      } else {
        out.append(c);
      }
    }
    out.append('"');
  }
}
