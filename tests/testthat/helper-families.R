# The bisection and the moments E, Var and Cov of the families core take C++
# callables and are not reached by the module. core_harness() compiles, once
# per session, a small harness over the package's own sources that passes R
# functions to them as callables. Skips where the sources are not at hand (an
# installed copy of the tests).
core_harness <- local({
  env <- NULL
  function() {
    src <- normalizePath(test_path("..", "..", "src"), mustWork = FALSE)
    if (!file.exists(file.path(src, "families.cpp"))) skip("package sources not available")
    if (is.null(env)) {
      code <- sprintf('
// [[Rcpp::plugins(cpp17)]]
// [[Rcpp::depends(RcppEigen)]]
#include "%s/families.cpp"
#include <RcppEigen.h>

static dorvemat::ScalarFunction callable(Rcpp::Function f) {
    return [f](double x) { return Rcpp::as<double>(f(x)); };
}

// [[Rcpp::export]]
double core_bisect(Rcpp::Function f, double target, double lo, double hi, double tol) {
    return dorvemat::bisection_find_root(callable(f), target, lo, hi, tol);
}

// [[Rcpp::export]]
Rcpp::List core_moments(Eigen::VectorXd t, Eigen::VectorXd w, double theta,
                        Rcpp::Function h1, Rcpp::Function h2) {
    dorvemat::DiscreteFamily family(t, w, 0.0);
    const double e = family.E(theta, callable(h1));
    const double v = family.Var(theta, callable(h1));
    const double c = family.Cov(theta, callable(h1), callable(h2));
    return Rcpp::List::create(Rcpp::Named("E") = e, Rcpp::Named("Var") = v,
                              Rcpp::Named("Cov") = c,
                              Rcpp::Named("theta") = family.get_theta());
}

// The equal-tailed interval searched on the natural bracket only: the mean
// plus and minus 20 standard deviations of T at the family\'s theta.
// [[Rcpp::export]]
Rcpp::NumericVector core_natural_bracket_interval(Eigen::VectorXd t, Eigen::VectorXd w,
                                                  double theta, double observed,
                                                  double alpha, double tol) {
    dorvemat::DiscreteFamily family(t, w, theta);
    const dorvemat::ScalarFunction id = [](double x) { return x; };
    const double mean = family.E(theta, id);
    const double sd = std::sqrt(family.Var(theta, id));
    const dorvemat::ScalarFunction F = [&family, observed](double th) {
        return family.cdf(th, observed, 1.0);
    };
    return Rcpp::NumericVector::create(
        dorvemat::bisection_find_root(F, 1 - alpha / 2, mean - 20 * sd, mean + 20 * sd, tol),
        dorvemat::bisection_find_root(F, alpha / 2, mean - 20 * sd, mean + 20 * sd, tol));
}
', src)
      flags <- Sys.getenv("PKG_CXXFLAGS", unset = NA)
      Sys.setenv(PKG_CXXFLAGS = "-w")
      on.exit(if (is.na(flags)) Sys.unsetenv("PKG_CXXFLAGS") else Sys.setenv(PKG_CXXFLAGS = flags))
      harness <- new.env()
      Rcpp::sourceCpp(code = code, env = harness)
      env <<- harness
    }
    env
  }
})

# An R function that counts its calls and remembers its arguments.
recording <- function(f) {
  calls <- list()
  fn <- function(x) {
    calls[[length(calls) + 1L]] <<- x
    f(x)
  }
  list(fn = fn, calls = function() calls)
}

# |actual - expected| <= tol entrywise: closed forms of discretised laws agree
# up to an absolute error set by the grid spacing.
expect_near <- function(actual, expected, tol, label = NULL) {
  expect_length(actual, length(expected))
  expect_lte(max(abs(actual - expected)), tol, label = label)
}
