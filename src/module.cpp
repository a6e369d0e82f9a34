// Entry points of the module dorvemat_cpp: the binding functions that adapt R
// values to the library, the registration table and the library's
// initialisation routine. Binding functions convert, check sizes and call the
// core; the mathematics lives in the other groups.
#include "module.h"

#include "families.h"

#include <R_ext/Rdynload.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using dorvemat::Matrix;
using dorvemat::OperatorPtr;
using dorvemat::Vector;

// ------------------------------------------------------------------ handles

OperatorPtr as_operator(SEXP x) {
    if (Rf_isMatrix(x)) {
        return std::make_shared<dorvemat::DenseOperator>(Rcpp::as<Matrix>(x));
    }
    return unwrap_cpp_object<LinearOp>(x, "Rcpp_LinearOp")->op;
}

SEXP wrap_operator(OperatorPtr op) {
    return make_handle(std::make_unique<LinearOp>(std::move(op), Vector()));
}

// ---------------------------------------------------------------- operators

static LinearOp* dense_linear_op(Matrix X) {
    Vector diag;
    if (X.rows() == X.cols() && X.rows() > 0) diag = X.diagonal();
    auto op = std::make_shared<dorvemat::DenseOperator>(std::move(X));
    return new LinearOp(std::move(op), std::move(diag));
}

// Xᵀ·diag(w)·X, with diag(w) as a one-term composite so that applying it is
// an O(n) scaling.
static LinearOp* xtvx_linear_op(Matrix X, Vector w) {
    if (w.size() != X.rows()) Rcpp::stop("weights must have length nrow(X)");
    Vector diag = dorvemat::gram_diagonal(X, w);
    const auto n = X.rows();
    dorvemat::CompositeComponent weights{dorvemat::SparseMatrix(n, n), Matrix(n, 0), Matrix(n, 0), w};
    auto V = std::make_shared<dorvemat::CompositeOperator>(n, n, std::vector<dorvemat::CompositeComponent>{weights});
    auto op = std::make_shared<dorvemat::XTVXOperator>(std::move(X), std::move(V));
    return new LinearOp(std::move(op), std::move(diag));
}

static LinearOp* xtvx_diag_linear_op(Matrix X, Vector w, Vector d) {
    if (w.size() != X.rows()) Rcpp::stop("weights must have length nrow(X)");
    if (d.size() != X.cols()) Rcpp::stop("diagonal must have length ncol(X)");
    Vector diag = dorvemat::gram_diagonal(X, w) + d;
    auto op = std::make_shared<XTVXDiagOperator>(std::move(X), std::move(w), std::move(d));
    return new LinearOp(std::move(op), std::move(diag));
}

static SEXP linear_op_scaled(LinearOp* self, double s) {
    auto op = std::make_shared<ScaledOperator>(self->op, s);
    return make_handle(std::make_unique<LinearOp>(std::move(op), self->diag * s));
}

// -------------------------------------------------------------- constraints

// ----------------------------------------------------------------- families

static double df_cdf_wrapper(dorvemat::DiscreteFamily* family, double theta, double x,
                             double tie_weight) {
    return family->cdf(theta, x, tie_weight);
}

static double df_ccdf_wrapper(dorvemat::DiscreteFamily* family, double theta, double x,
                              double tie_weight) {
    return family->ccdf(theta, x, tie_weight);
}

static Rcpp::NumericVector df_equal_tailed_interval_wrapper(dorvemat::DiscreteFamily* family,
                                                            double observed, double alpha,
                                                            double tol) {
    const std::pair<double, double> bounds = family->equal_tailed_interval(observed, alpha, tol);
    return Rcpp::NumericVector::create(bounds.first, bounds.second);
}

// An R function as a weight function: called on a fresh copy of the grid in
// R's global environment, its value coerced to double. Rcpp::Function
// evaluates under R's unwind protection, so an R error inside the function
// unwinds the C++ frames as an exception and resumes as the same R error at
// the module boundary; the family holds no state that such an exit could
// leave half-changed.
static dorvemat::WeightFunction as_weight_function(SEXP fn) {
    const Rcpp::Function f(fn);
    return [f](const Vector& grid) {
        const Rcpp::NumericVector x(grid.data(), grid.data() + grid.size());
        // Protected before the coercion, which may allocate.
        const Rcpp::Shield<SEXP> value(f(x));
        const Rcpp::NumericVector r = Rcpp::as<Rcpp::NumericVector>(value);
        return Vector(Eigen::Map<const Vector>(r.begin(), r.size()));
    };
}

constexpr int max_grid_points = 10000000;

static dorvemat::WeightedGaussianFamily* create_weighted_gaussian_family(
    double observed, double sigma, Rcpp::List weight_fns, double width, int n_grid) {
    if (!(sigma > 0.0 && std::isfinite(sigma))) {
        Rcpp::stop("sigma must be positive and finite, got %g", sigma);
    }
    if (!(width >= 0.0 && std::isfinite(width))) {
        Rcpp::stop("width must be non-negative and finite, got %g", width);
    }
    if (n_grid < 1) {
        Rcpp::stop("n_grid must be at least 1, got %d", n_grid);
    }
    // Every p-value or interval builds the grid and hands a copy to each
    // weight function: a grid near .Machine$integer.max points would ask for
    // tens of gigabytes and could end the R session through the system's
    // out-of-memory killer instead of an error.
    if (n_grid > max_grid_points) {
        Rcpp::stop("n_grid must be at most %d, got %d", max_grid_points, n_grid);
    }
    std::vector<dorvemat::WeightFunction> fns;
    fns.reserve(weight_fns.size());
    for (R_xlen_t i = 0; i < weight_fns.size(); ++i) fns.push_back(as_weight_function(weight_fns[i]));
    return new dorvemat::WeightedGaussianFamily(observed, sigma, std::move(fns), width, n_grid);
}

static Rcpp::NumericVector wgf_interval_wrapper(dorvemat::WeightedGaussianFamily* family,
                                                double center, double level) {
    const std::pair<double, double> bounds = family->interval(center, level);
    return Rcpp::NumericVector::create(bounds.first, bounds.second);
}

// -------------------------------------------------------------------- lasso

// ------------------------------------------------------------- registration

RCPP_MODULE(dorvemat_cpp) {
    Rcpp::class_<LinearOp>("LinearOp")
        .factory<Matrix>(dense_linear_op)
        .factory<Matrix, Vector>(xtvx_linear_op)
        .factory<Matrix, Vector, Vector>(xtvx_diag_linear_op)
        .method("multiply", &LinearOp::multiply)
        .method("multiply_transpose", &LinearOp::multiply_transpose)
        .method("rows", &LinearOp::rows)
        .method("cols", &LinearOp::cols)
        .method("diagonal", &LinearOp::diagonal)
        .method("to_dense", &LinearOp::to_dense)
        .method("scaled", &linear_op_scaled);

    Rcpp::class_<dorvemat::DiscreteFamily>("DiscreteFamily")
        .constructor<Vector, Vector, double>()
        .method("get_theta", &dorvemat::DiscreteFamily::get_theta)
        .method("set_theta", &dorvemat::DiscreteFamily::set_theta)
        .method("get_partition", &dorvemat::DiscreteFamily::get_partition)
        .method("pdf", &dorvemat::DiscreteFamily::pdf)
        .method("cdf", &df_cdf_wrapper)
        .method("ccdf", &df_ccdf_wrapper)
        .method("equal_tailed_interval", &df_equal_tailed_interval_wrapper);

    Rcpp::class_<dorvemat::WeightedGaussianFamily>("WeightedGaussianFamily")
        .factory<double, double, Rcpp::List, double, int>(create_weighted_gaussian_family)
        .method("pvalue", &dorvemat::WeightedGaussianFamily::pvalue)
        .method("interval", &wgf_interval_wrapper);
}

extern "C" {

SEXP _rcpp_module_boot_dorvemat_cpp();

static const R_CallMethodDef call_entries[] = {
    {"_rcpp_module_boot_dorvemat_cpp", reinterpret_cast<DL_FUNC>(&_rcpp_module_boot_dorvemat_cpp), 0},
    {nullptr, nullptr, 0}};

void R_init_dorvemat(DllInfo* dll) {
    R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}

}
