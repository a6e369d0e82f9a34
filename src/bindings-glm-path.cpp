// Bindings of the lasso path of a binomial or Poisson likelihood on a
// randomized response (glm_path.h), which the cross-validation of λ runs on
// the full data and on each fold. The rows of a fold are read from x in
// place; the design of the rows is standardized once per path.
#include "module.h"

#include "glm_path.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using dorvemat::Matrix;
using dorvemat::Vector;

namespace {

// Two R entries check their arguments, then hand the core a pointer into R's matrix with a list of
// 0-based rows. One returns each column's mean and variance over those rows. The other takes
// center and scale as arguments, standardizes the design with them, derives the λ grid from the
// largest λ at mu_grid, and fits the path along it. No state is kept between calls, so the caller
// passes the same x and rows to both when center and scale come from the moments.
struct DenseRows {
    const double* data;
    std::int64_t nrow, ncol;
    std::vector<int> rows;
};

// x must be a double matrix; rows are 1-based row numbers of it.
DenseRows dense_rows(SEXP x, SEXP rows) {
    // An integer matrix is refused rather than converted, because REAL() below needs double
    // storage and a converted copy would need an owner.
    if (!Rf_isMatrix(x) || TYPEOF(x) != REALSXP) Rcpp::stop("x must be a numeric (double) matrix");
    // The pointer borrows R's memory, so the struct must not outlive the call that received x.
    DenseRows out{REAL(x), Rf_nrows(x), Rf_ncols(x), {}};
    const Rcpp::IntegerVector r(rows);
    // The vectors checked against this length later go through minCoeff(), which needs at least
    // one entry.
    if (r.size() == 0) Rcpp::stop("rows must name at least one row of x");
    out.rows.reserve(r.size());
    for (int value : r) {
        // Repeated rows are accepted and the given order is kept. With nrow 5, rows 5, 1, 1 become
        // 4, 0, 0, while 0 or 6 stops.
        if (value == NA_INTEGER || value < 1 || value > out.nrow) Rcpp::stop("rows must be row numbers of x");
        out.rows.push_back(value - 1);
    }
    return out;
}

// Only NaN, which includes R's NA, is refused. Infinite entries pass, so lower and upper can use
// them for no bound.
Vector numeric_of_length(SEXP value, const char* name, std::int64_t length) {
    const Vector v = Rcpp::as<Vector>(value);
    require_length(name, v.size(), length, "the rows or columns of the path");
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        if (std::isnan(v(i))) Rcpp::stop(std::string(name) + " must not be NA");
    }
    return v;
}

Rcpp::List glm_path_moments_wrapper(SEXP x, SEXP rows, SEXP weights) {
    const DenseRows d = dense_rows(x, rows);
    // Weights run along rows, not along all of x: entry k belongs to the k-th named row.
    const Vector w = numeric_of_length(weights, "weights", static_cast<std::int64_t>(d.rows.size()));
    // Single zeros are allowed: weights 0, 2, 1 pass, while 0, 0, 0 stop on the sum.
    if (!(w.minCoeff() >= 0.0) || !(w.sum() > 0.0)) Rcpp::stop("weights must be non-negative with a positive sum");
    Vector mean, variance;
    dorvemat::glm_path_moments(d.data, d.nrow, d.ncol, d.rows, w, mean, variance);
    return Rcpp::List::create(Rcpp::Named("mean") = mean, Rcpp::Named("variance") = variance);
}

Rcpp::List glm_path_wrapper(SEXP x, SEXP rows, SEXP center, SEXP scale, SEXP y, SEXP weights, SEXP offset,
                            std::string family, double alpha, SEXP vp, SEXP ju, SEXP lower, SEXP upper,
                            int nlambda, double ratio, SEXP mu_grid, SEXP mu_start,
                            double null_deviance, Rcpp::List control) {
    const DenseRows d = dense_rows(x, rows);
    const std::int64_t n = static_cast<std::int64_t>(d.rows.size()), p = d.ncol;
    // An NA from R arrives as the smallest int, so this test refuses it too.
    if (nlambda < 2) Rcpp::stop("nlambda must be at least 2");
    // The negated form also refuses NaN, for which every comparison is false. The same holds for
    // alpha below.
    if (!(ratio > 0.0 && ratio < 1.0)) Rcpp::stop("ratio must be in (0, 1)");
    dorvemat::GlmPathProblem problem;
    if (family == "binomial") {
        problem.family = dorvemat::GlmPathFamily::binomial;
    } else if (family == "poisson") {
        problem.family = dorvemat::GlmPathFamily::poisson;
    } else {
        Rcpp::stop("family must be \"binomial\" or \"poisson\"");
    }
    if (!(alpha >= 0.0 && alpha <= 1.0)) Rcpp::stop("alpha must be in [0, 1]");
    const Vector xm = numeric_of_length(center, "center", p), xs = numeric_of_length(scale, "scale", p);
    // A column constant over the rows has variance 0, so its scale cannot be taken straight from
    // the moments.
    if (!(xs.minCoeff() > 0.0)) Rcpp::stop("scale must be positive");
    problem.y = numeric_of_length(y, "y", n);
    problem.weights = numeric_of_length(weights, "weights", n);
    problem.offset = numeric_of_length(offset, "offset", n);
    problem.alpha = alpha;
    problem.vp = numeric_of_length(vp, "vp", p);
    const Rcpp::IntegerVector used(ju);
    require_length("ju", used.size(), p, "the columns of x");
    problem.ju.assign(used.begin(), used.end());
    problem.lower = numeric_of_length(lower, "lower", p);
    problem.upper = numeric_of_length(upper, "upper", p);
    problem.mu_start = numeric_of_length(mu_start, "mu_start", n);
    if (!std::isfinite(null_deviance)) Rcpp::stop("null_deviance must be finite");
    problem.null_deviance = null_deviance;
    // Each control entry is looked up by name with no default, so a list lacking one raises an
    // error.
    problem.control.big = Rcpp::as<double>(control["big"]);
    problem.control.devmax = Rcpp::as<double>(control["devmax"]);
    problem.control.fdev = Rcpp::as<double>(control["fdev"]);
    problem.control.epsnr = Rcpp::as<double>(control["epsnr"]);
    problem.control.mnlam = Rcpp::as<int>(control["mnlam"]);
    problem.control.mxitnr = Rcpp::as<int>(control["mxitnr"]);
    problem.control.thresh = Rcpp::as<double>(control["thresh"]);
    problem.control.maxit = Rcpp::as<int>(control["maxit"]);
    // A stop from numeric_of_length inside the block is not a std::runtime_error, so it passes
    // this handler with its own message.
    try {
        const Matrix design = dorvemat::glm_path_design(d.data, d.nrow, d.ncol, d.rows, xm, xs);
        // This mean vector serves only to find the largest λ; the problem carries mu_start
        // separately.
        const Vector mu = numeric_of_length(mu_grid, "mu_grid", n);
        // The largest λ is computed from the problem itself, so the other fields must be filled
        // before this line; lambda comes last.
        problem.lambda = dorvemat::glm_path_grid(dorvemat::glm_path_lambda_max(design, problem, mu), nlambda, ratio);
        const dorvemat::GlmPathResult path = dorvemat::glm_path(design, problem);
        // failed_at and warnings go back to R as values, so the caller has to inspect them.
        return Rcpp::List::create(Rcpp::Named("lambda") = path.lambda, Rcpp::Named("a0") = path.a0,
                                  Rcpp::Named("beta") = path.beta, Rcpp::Named("dev_ratio") = path.dev_ratio,
                                  Rcpp::Named("failed_at") = path.failed_at,
                                  Rcpp::Named("warnings") = path.warnings);
    } catch (const std::runtime_error& e) {
        Rcpp::stop(e.what());
    }
}

}  // namespace

// Rcpp::function adds to the module being initialized, so this must run during that
// initialization.
void register_glm_path_entries() {
    Rcpp::function("glm_path_moments", &glm_path_moments_wrapper,
                   Rcpp::List::create(Rcpp::_["x"], Rcpp::_["rows"], Rcpp::_["weights"]));
    // Names match the wrapper's parameters by position, so a reordering must be made in both
    // places.
    Rcpp::function("glm_path", &glm_path_wrapper,
                   Rcpp::List::create(Rcpp::_["x"], Rcpp::_["rows"], Rcpp::_["center"], Rcpp::_["scale"],
                                      Rcpp::_["y"], Rcpp::_["weights"], Rcpp::_["offset"], Rcpp::_["family"],
                                      Rcpp::_["alpha"], Rcpp::_["vp"], Rcpp::_["ju"], Rcpp::_["lower"],
                                      Rcpp::_["upper"], Rcpp::_["nlambda"], Rcpp::_["ratio"],
                                      Rcpp::_["mu_grid"], Rcpp::_["mu_start"], Rcpp::_["null_deviance"],
                                      Rcpp::_["control"]));
}
