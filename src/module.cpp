// Entry points of the module dorvemat_cpp: the binding functions that adapt R
// values to the library, the registration table and the library's
// initialisation routine. Binding functions convert, check sizes and call the
// core; the mathematics lives in the other groups.
#include "module.h"

#include "constraints.h"

#include <R_ext/Rdynload.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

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

// -------------------------------------------------------------- constraints

// Sigma is always an operator argument; Q_noise is one too unless it is NULL,
// which leaves the noise covariance to scalar_noise · Sigma.
static dorvemat::AffineConstraints* create_affine_constraints(Vector Z, Vector Z_noisy, SEXP Sigma,
                                                              SEXP Q_noise, double scalar_noise) {
    OperatorPtr sigma = as_operator(Sigma);
    OperatorPtr noise = Rf_isNull(Q_noise) ? OperatorPtr() : as_operator(Q_noise);
    return new dorvemat::AffineConstraints(std::move(Z), std::move(Z_noisy), std::move(sigma),
                                           std::move(noise), scalar_noise);
}

// Without scalar_noise, which is then NaN: a model without Q_noise can still
// be built but refuses every solve.
static dorvemat::AffineConstraints* create_affine_constraints_default(Vector Z, Vector Z_noisy,
                                                                      SEXP Sigma, SEXP Q_noise) {
    return create_affine_constraints(std::move(Z), std::move(Z_noisy), Sigma, Q_noise,
                                     std::numeric_limits<double>::quiet_NaN());
}

static SEXP compute_contrast_wrapper(dorvemat::AffineConstraints* self, const Vector& v) {
    return make_handle(std::make_unique<dorvemat::AffineConstraintsContrast>(self->compute_contrast(v)));
}

static SEXP compute_covariance_contrast_wrapper(dorvemat::AffineConstraints* self, double theta_hat,
                                                double variance, const Vector& score_cov) {
    try {
        return make_handle(std::make_unique<dorvemat::AffineConstraintsContrast>(
            self->compute_covariance_contrast(theta_hat, variance, score_cov)));
    } catch (const std::invalid_argument& e) {
        Rcpp::stop(e.what());
    }
}

// c(lower, upper) of the noise statistic's interval; A is copied into a dense
// operator on every call when it is an R matrix.
static Vector get_interval_wrapper(dorvemat::AffineConstraintsContrast* self, double t, SEXP A,
                                   const Vector& b) {
    const OperatorPtr op = as_operator(A);
    const dorvemat::Interval limits = self->get_interval(t, *op, b);
    Vector result(2);
    result << limits.first, limits.second;
    return result;
}

// ----------------------------------------------------------------- families

// -------------------------------------------------------------------- lasso

// ------------------------------------------------------------- registration

RCPP_MODULE(dorvemat_cpp) {
    using dorvemat::AffineConstraints;
    using dorvemat::AffineConstraintsContrast;
    using dorvemat::TruncatedGaussian;

    Rcpp::class_<AffineConstraintsContrast>("AffineConstraintsContrast")
        .field("gamma", &AffineConstraintsContrast::gamma)
        .field("c", &AffineConstraintsContrast::c)
        .field("bar_gamma", &AffineConstraintsContrast::bar_gamma)
        .field("bar_s", &AffineConstraintsContrast::bar_s)
        .field("n_o", &AffineConstraintsContrast::n_o)
        .field("bar_n_o", &AffineConstraintsContrast::bar_n_o)
        .field("theta_hat", &AffineConstraintsContrast::theta_hat)
        .field("bar_theta", &AffineConstraintsContrast::bar_theta)
        .field("splitting_variance", &AffineConstraintsContrast::splitting_variance)
        .field("splitting_estimator", &AffineConstraintsContrast::splitting_estimator)
        .field("naive_variance", &AffineConstraintsContrast::naive_variance)
        .method("get_interval", &get_interval_wrapper);

    Rcpp::class_<LinearOp>("LinearOp")
        .factory<Matrix>(dense_linear_op)
        .method("multiply", &LinearOp::multiply)
        .method("multiply_transpose", &LinearOp::multiply_transpose)
        .method("rows", &LinearOp::rows)
        .method("cols", &LinearOp::cols)
        .method("diagonal", &LinearOp::diagonal)
        .method("to_dense", &LinearOp::to_dense);

    Rcpp::class_<AffineConstraints>("AffineConstraints")
        .factory<Vector, Vector, SEXP, SEXP, double>(create_affine_constraints)
        .factory<Vector, Vector, SEXP, SEXP>(create_affine_constraints_default)
        .method("solve_contrast", &AffineConstraints::solve_contrast)
        .method("compute_contrast", &compute_contrast_wrapper)
        .method("compute_covariance_contrast", &compute_covariance_contrast_wrapper);

    Rcpp::class_<TruncatedGaussian>("TruncatedGaussian")
        .constructor<double, double, double, double, double, double, double>()
        .method("weight", &TruncatedGaussian::weight);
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
