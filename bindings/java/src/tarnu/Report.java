// SPDX-License-Identifier: MIT
package tarnu;

import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/** The outcome of a {@link Tarnu#conformance} run: every recorded assertion in its order. */
public final class Report {
  /** One assertion: its name, whether it held, and its detail ("" when it has none). */
  public static final class Check {
    private final String name;
    private final boolean passed;
    private final String detail;

    Check(String name, boolean passed, String detail) {
      this.name = name;
      this.passed = passed;
      this.detail = detail == null ? "" : detail;
    }

    public String name() {
      return name;
    }

    public boolean passed() {
      return passed;
    }

    public String detail() {
      return detail;
    }

    @Override
    public String toString() {
      return (passed ? "pass " : "FAIL ") + name + (detail.isEmpty() ? "" : " " + detail);
    }
  }

  private final String backend;
  private final int assertions;
  private final int failed;
  private final List<Check> checks;
  private final String json;

  // Made by the native layer from the run's report document.
  Report(String backend, int assertions, int failed, Check[] checks, String json) {
    this.backend = backend;
    this.assertions = assertions;
    this.failed = failed;
    this.checks = Collections.unmodifiableList(Arrays.asList(checks));
    this.json = json;
  }

  /** The id the run was made against. */
  public String backend() {
    return backend;
  }

  /** The number of assertions that held. */
  public int passed() {
    return assertions - failed;
  }

  /** The number of assertions that failed. */
  public int failed() {
    return failed;
  }

  /** True when every recorded assertion held. */
  public boolean allHeld() {
    return failed == 0;
  }

  public List<Check> checks() {
    return checks;
  }

  /** The report as the library's JSON document. */
  public String json() {
    return json;
  }

  @Override
  public String toString() {
    StringBuilder b = new StringBuilder();
    for (Check c : checks) b.append(c).append('\n');
    return b.append(failed).append(" of ").append(assertions).append(" assertions failed").toString();
  }
}
