// The boundary between R and the library: handles of library objects, the
// conversion of operator arguments, and the helpers every binding uses.
// Everything that touches R lives here and in module.cpp; the other groups
// are plain C++ on top of Eigen.
#ifndef DORVEMAT_MODULE_H
#define DORVEMAT_MODULE_H

#include "eigen_checks.h"

#include <RcppEigen.h>

#include "operators.h"

#include <memory>
#include <typeinfo>

// A borrowed pointer to the library object behind the handle x, valid for the
// current call only. Refuses values of another class and handles whose
// external pointer was cleared (e.g. restored by readRDS).
template <typename T>
T* unwrap_cpp_object(SEXP x, const char* class_name) {
    if (!Rf_inherits(x, class_name)) {
        Rcpp::stop(std::string("expected an object of class ") + class_name);
    }
    Rcpp::Environment env(x);
    SEXP pointer = Rf_findVarInFrame(env, Rf_install(".pointer"));
    if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrAddr(pointer) == nullptr) {
        Rcpp::stop("invalid (null) C++ object");
    }
    return static_cast<T*>(R_ExternalPtrAddr(pointer));
}

// An R numeric matrix (copied into a DenseOperator) or a LinearOp handle (its
// operator shared) as an operator.
dorvemat::OperatorPtr as_operator(SEXP x);

// Hands a library object to R as a new handle of its exposed class; R owns it
// from then on and deletes it when the handle is collected.
template <typename T>
SEXP make_handle(std::unique_ptr<T> object) {
    return Rcpp::internal::make_new_object<T>(object.release());
}

// A new LinearOp handle for op with an empty stored diagonal.
SEXP wrap_operator(dorvemat::OperatorPtr op);

#endif
