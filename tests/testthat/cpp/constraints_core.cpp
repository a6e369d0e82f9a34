// Test access to the weight functions of AffineConstraintsContrast, which no
// module entry exposes, alone and inside a weighted Gaussian family. Compiled by the tests with Rcpp::sourceCpp straight
// from the package sources; the tests fill in the path of src/ for @SRC@.
// [[Rcpp::depends(RcppEigen)]]
// [[Rcpp::plugins(cpp17)]]
#include "@SRC@/eigen_checks.h"
#include <RcppEigen.h>
#include "@SRC@/operators.cpp"
#include "@SRC@/constraints.cpp"
#include "@SRC@/families.cpp"

using namespace dorvemat;

namespace {

// A record holding the fields the interval reads, taken from an R list.
AffineConstraintsContrast record_from(const Rcpp::List& fields) {
    AffineConstraintsContrast record;
    record.gamma = Rcpp::as<Vector>(fields["gamma"]);
    record.bar_gamma = Rcpp::as<Vector>(fields["bar_gamma"]);
    record.n_o = Rcpp::as<Vector>(fields["n_o"]);
    record.bar_n_o = Rcpp::as<Vector>(fields["bar_n_o"]);
    record.bar_s = Rcpp::as<double>(fields["bar_s"]);
    return record;
}

}  // namespace

// Weights at t of the event {A·Z_noisy <= b}; `overload` is "matrix" (the
// function copies A) or "operator" (the function shares a DenseOperator).
// [[Rcpp::export]]
Eigen::VectorXd core_weights(Rcpp::List fields, Eigen::MatrixXd A, Eigen::VectorXd b,
                             Eigen::VectorXd t, std::string overload) {
    const AffineConstraintsContrast record = record_from(fields);
    const WeightFunction weight = overload == "matrix"
                                      ? record.get_weight(A, b)
                                      : record.get_weight(std::make_shared<const DenseOperator>(A), b);
    return weight(t);
}

// Weights at t before and after the record's n_o and bar_s are replaced
// behind the function's back.
// [[Rcpp::export]]
Rcpp::List core_weights_after_assignment(Rcpp::List fields, Eigen::MatrixXd A, Eigen::VectorXd b,
                                         Eigen::VectorXd t, Eigen::VectorXd new_n_o,
                                         double new_bar_s) {
    AffineConstraintsContrast record = record_from(fields);
    const WeightFunction weight = record.get_weight(A, b);
    const Vector before = weight(t);
    record.n_o = new_n_o;
    record.bar_s = new_bar_s;
    return Rcpp::List::create(Rcpp::Named("before") = before, Rcpp::Named("after") = weight(t));
}

// Whether the operator survives in the weight function once every other
// holder let go, the weights it then gives, and whether it is freed with
// the function.
// [[Rcpp::export]]
Rcpp::List core_weight_keeps_operator(Rcpp::List fields, Eigen::MatrixXd A, Eigen::VectorXd b,
                                      Eigen::VectorXd t) {
    const AffineConstraintsContrast record = record_from(fields);
    auto op = std::make_shared<const DenseOperator>(std::move(A));
    const std::weak_ptr<const DenseOperator> watch = op;
    WeightFunction weight = record.get_weight(op, b);
    op.reset();
    const bool alive = !watch.expired();
    const Vector weights = weight(t);
    weight = nullptr;
    return Rcpp::List::create(Rcpp::Named("alive") = alive, Rcpp::Named("weights") = weights,
                              Rcpp::Named("freed_with_function") = watch.expired());
}

// P-value of the weighted Gaussian family whose only weight is the record's
// weight function of {A·Z_noisy <= b}.
// [[Rcpp::export]]
double core_family_pvalue(Rcpp::List fields, Eigen::MatrixXd A, Eigen::VectorXd b, double observed,
                          double sigma, double null_value, std::string alternative) {
    const AffineConstraintsContrast record = record_from(fields);
    const WeightedGaussianFamily family(observed, sigma, {record.get_weight(A, b)}, 6.0, 1000);
    return family.pvalue(null_value, alternative, std::numeric_limits<double>::quiet_NaN());
}
