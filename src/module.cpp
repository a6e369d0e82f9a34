// Entry points of the module dorvemat_cpp: the binding functions that adapt R
// values to the library, the registration table and the library's
// initialisation routine. Binding functions convert, check sizes and call the
// core; the mathematics lives in the other groups.
#include "module.h"

#include <R_ext/Rdynload.h>

#include <memory>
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

// ----------------------------------------------------------------- families

// -------------------------------------------------------------------- lasso

// ------------------------------------------------------------- registration

RCPP_MODULE(dorvemat_cpp) {
    Rcpp::class_<LinearOp>("LinearOp")
        .factory<Matrix>(dense_linear_op)
        .method("multiply", &LinearOp::multiply)
        .method("multiply_transpose", &LinearOp::multiply_transpose)
        .method("rows", &LinearOp::rows)
        .method("cols", &LinearOp::cols)
        .method("diagonal", &LinearOp::diagonal)
        .method("to_dense", &LinearOp::to_dense);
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
