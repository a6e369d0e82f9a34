// Entry points of the module dorvemat_cpp: the binding functions that adapt R
// values to the library, the registration table and the library's
// initialisation routine. Binding functions convert, check sizes and call the
// core; the mathematics lives in the other groups.
#include "module.h"

#include <R_ext/Rdynload.h>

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
