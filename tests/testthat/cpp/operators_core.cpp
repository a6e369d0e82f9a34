// Test access to the operator classes that no module entry builds directly.
// Compiled by the tests with Rcpp::sourceCpp straight from the package sources;
// the tests fill in the path of src/ for @SRC@.
// [[Rcpp::depends(RcppEigen)]]
// [[Rcpp::plugins(cpp17)]]
#include "@SRC@/eigen_checks.h"
#include <RcppEigen.h>
#include "@SRC@/operators.cpp"

using namespace dorvemat;

namespace {

// Counts the applications of the operator it wraps.
class CountingOperator : public LinearOperator {
public:
    explicit CountingOperator(OperatorPtr base_) : base(std::move(base_)) {}
    std::int64_t rows() const override { return base->rows(); }
    std::int64_t cols() const override { return base->cols(); }
    Vector multiply(const Vector& x) const override { ++calls; return base->multiply(x); }
    Vector multiply_transpose(const Vector& y) const override { ++calls; return base->multiply_transpose(y); }
    OperatorPtr base;
    mutable int calls = 0;
};

Matrix dense_transpose(const LinearOperator& op) {
    Matrix result(op.cols(), op.rows());
    for (std::int64_t i = 0; i < op.rows(); ++i) {
        Vector e = Vector::Zero(op.rows());
        e(i) = 1.0;
        result.col(i) = op.multiply_transpose(e);
    }
    return result;
}

std::vector<Triplet> triplets(const Rcpp::IntegerVector& i, const Rcpp::IntegerVector& j, const Rcpp::NumericVector& x) {
    std::vector<Triplet> t;
    for (R_xlen_t k = 0; k < x.size(); ++k) t.emplace_back(i[k], j[k], x[k]);
    return t;
}

Rcpp::List describe(const std::shared_ptr<CountingOperator>& counted, const LinearOperator& op) {
    Matrix dense = to_dense(op);
    Matrix dense_t = dense_transpose(op);
    return Rcpp::List::create(Rcpp::Named("rows") = static_cast<double>(op.rows()),
                              Rcpp::Named("cols") = static_cast<double>(op.cols()),
                              Rcpp::Named("dense") = dense, Rcpp::Named("dense_t") = dense_t,
                              Rcpp::Named("inner_calls") = counted ? counted->calls : -1);
}

}  // namespace

// A stack of dense blocks, each block's applications counted.
// [[Rcpp::export]]
Rcpp::List core_vstack(Rcpp::List blocks) {
    std::vector<OperatorPtr> ops;
    std::vector<std::shared_ptr<CountingOperator>> counted;
    for (R_xlen_t k = 0; k < blocks.size(); ++k) {
        auto c = std::make_shared<CountingOperator>(std::make_shared<DenseOperator>(Rcpp::as<Matrix>(blocks[k])));
        counted.push_back(c);
        ops.push_back(c);
    }
    VStackOperator stack(std::move(ops));
    Rcpp::List out = describe(nullptr, stack);
    Rcpp::IntegerVector calls(counted.size());
    for (std::size_t k = 0; k < counted.size(); ++k) calls[k] = counted[k]->calls;
    out["block_calls"] = calls;
    return out;
}

// A composite from a list of components list(i, j, x, U, V, d) (0-based
// triplets of the sparse term).
// [[Rcpp::export]]
Rcpp::List core_composite(int n_rows, int n_cols, Rcpp::List components) {
    std::vector<CompositeComponent> terms;
    for (R_xlen_t k = 0; k < components.size(); ++k) {
        Rcpp::List c = components[k];
        terms.push_back(CompositeComponent{
            sparse_from_triplets(n_rows, n_cols, triplets(c["i"], c["j"], c["x"])),
            Rcpp::as<Matrix>(c["U"]), Rcpp::as<Matrix>(c["V"]), Rcpp::as<Vector>(c["d"])});
    }
    CompositeOperator op(n_rows, n_cols, std::move(terms));
    return describe(nullptr, op);
}

// S·B for a sparse S given by 0-based triplets and a dense B.
// [[Rcpp::export]]
Rcpp::List core_sparse_product(int rows, int cols, Rcpp::IntegerVector i, Rcpp::IntegerVector j,
                               Rcpp::NumericVector x, Eigen::MatrixXd B) {
    auto counted = std::make_shared<CountingOperator>(std::make_shared<DenseOperator>(std::move(B)));
    SparseProductOperator op(sparse_from_triplets(rows, cols, triplets(i, j, x)), counted);
    return describe(counted, op);
}
