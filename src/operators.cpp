/*
 * Computes matrix-vector and matrix-block products for operators that are built from other
 * operators or matrices and are not formed as dense matrices. A composed product runs from the
 * innermost factor outwards, and its transpose runs the same chain backwards. The operators pass
 * vectors down without checking lengths; the LinearOp handle checks them once before entering the
 * chain. Shapes are read from the parts, so stacking checks the column counts when the operator is
 * built.
 */
#include "operators.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace dorvemat {

// Forms the whole product and then picks from it, so asking for one entry costs as much as a full
// multiply. Rows may repeat or come in any order: {2, 0, 2} returns entries 2, 0 and 2.
Vector LinearOperator::multiply_entries(const Vector& x, const IndexList& rows) const {
    const Vector full = multiply(x);
    Vector out(static_cast<Eigen::Index>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) out(static_cast<Eigen::Index>(i)) = full(rows[i]);
    return out;
}

// NaN makes ordered comparisons false, so a caller should write its test such that false means the
// trace settles nothing.
double LinearOperator::psd_trace() const { return std::numeric_limits<double>::quiet_NaN(); }

Matrix LinearOperator::multiply_block(const Matrix& X) const {
    Matrix out(rows(), X.cols());
    // multiply takes a Vector, so each column is copied into a temporary before the call.
    for (Eigen::Index k = 0; k < X.cols(); ++k) out.col(k) = multiply(X.col(k));
    return out;
}

void check_length(const char* what, std::int64_t given, std::int64_t expected) {
    if (given != expected) {
        throw std::invalid_argument(std::string(what) + ": expected a vector of length " +
                                    std::to_string(expected) + ", got length " +
                                    std::to_string(given));
    }
}

// Eigen's matrix-vector kernels bind a reference to the first entry of the
// matrix even when it has no rows, and an empty matrix holds a null pointer:
// the products below treat a matrix without rows apart (its product is empty,
// that of its transpose zero).
Vector DenseOperator::multiply(const Vector& x) const {
    // The product below is added to this vector, so it has to start at zero; noalias holds because
    // result shares no storage with x.
    Vector result = Vector::Zero(matrix.rows());
    if (matrix.rows() > 0) result.noalias() += matrix * x;
    return result;
}

Vector DenseOperator::multiply_transpose(const Vector& y) const {
    if (matrix.rows() == 0) return Vector::Zero(matrix.cols());
    return matrix.transpose() * y;
}

Matrix DenseOperator::multiply_block(const Matrix& X) const {
    Matrix result = Matrix::Zero(matrix.rows(), X.cols());
    if (matrix.rows() > 0 && X.cols() > 0) result.noalias() += matrix * X;
    return result;
}

Matrix to_dense(const LinearOperator& op) {
    const std::int64_t n = op.cols();
    const std::int64_t m = op.rows();
    Matrix result(m, n);
    for (std::int64_t i = 0; i < n; ++i) {
        Vector e = Vector::Zero(n);
        e(i) = 1.0;
        // Costs one full product per column; an operator without columns gives an m×0 matrix and
        // is never applied.
        result.col(i) = op.multiply(e).head(m);
    }
    return result;
}

}  // namespace dorvemat

dorvemat::Vector LinearOp::multiply(const dorvemat::Vector& x) const {
    dorvemat::check_length("multiply", x.size(), op->cols());
    return op->multiply(x);
}

dorvemat::Vector LinearOp::multiply_transpose(const dorvemat::Vector& y) const {
    // The transpose takes one entry per row of the operator, so the expected length is rows() here
    // and cols() in multiply.
    dorvemat::check_length("multiply_transpose", y.size(), op->rows());
    return op->multiply_transpose(y);
}

namespace dorvemat {

Vector XTVXOperator::multiply(const Vector& x) const {
    // Without rows the result is zero of length p, and V is not applied at all.
    if (X.rows() == 0) return Vector::Zero(X.cols());
    Vector u = Vector::Zero(X.rows());
    u.noalias() += X * x;
    const Vector t = V->multiply(u);
    return X.transpose() * t;
}

Vector XTVXOperator::multiply_transpose(const Vector& y) const {
    if (X.rows() == 0) return Vector::Zero(X.cols());
    Vector u = Vector::Zero(X.rows());
    u.noalias() += X * y;
    // Reversing Xᵀ·V·X leaves the outer factors in place, so the middle step is the one difference
    // from multiply.
    const Vector t = V->multiply_transpose(u);
    return X.transpose() * t;
}

namespace {

std::int64_t stacked_rows(const std::vector<OperatorPtr>& ops) {
    // Refusing an empty list here is what lets cols() read ops.front() without a test.
    if (ops.empty()) throw std::invalid_argument("VStackOperator needs at least one operator");
    std::int64_t total = 0;
    const std::int64_t n = ops.front()->cols();
    for (const auto& block : ops) {
        if (block->cols() != n) {
            throw std::invalid_argument("constraint blocks stacked by rows must have the same number of columns, got " +
                                        std::to_string(n) + " and " + std::to_string(block->cols()));
        }
        total += block->rows();
    }
    return total;
}

}  // namespace

// total_rows is computed from the member ops, not from the moved-from argument. This relies on ops
// being declared before total_rows in the class, since members are initialised in declaration
// order.
VStackOperator::VStackOperator(std::vector<OperatorPtr> ops_)
    : ops(std::move(ops_)), total_rows(stacked_rows(ops)) {}

Vector VStackOperator::multiply(const Vector& x) const {
    // Left uninitialised: the segments written below cover it exactly, because total_rows is the
    // sum of the same row counts.
    Vector result(total_rows);
    std::int64_t offset = 0;
    for (const auto& block : ops) {
        const std::int64_t r = block->rows();
        if (r > 0) result.segment(offset, r) = block->multiply(x).head(r);
        offset += r;
    }
    return result;
}

Vector VStackOperator::multiply_transpose(const Vector& y) const {
    Vector result = Vector::Zero(cols());
    std::int64_t offset = 0;
    for (const auto& block : ops) {
        const std::int64_t r = block->rows();
        // Each block sees its own slice of y, and the contributions add up. With blocks of 2 and 3
        // rows, the first reads entries 0 to 1 and the second entries 2 to 4.
        if (r > 0) result += block->multiply_transpose(y.segment(offset, r));
        offset += r;
    }
    return result;
}

Matrix VStackOperator::multiply_block(const Matrix& X) const {
    Matrix result(total_rows, X.cols());
    std::int64_t offset = 0;
    for (const auto& block : ops) {
        const std::int64_t r = block->rows();
        // Passing the whole block down lets an operator with its own multiply_block share one pass
        // over its data among the columns.
        if (r > 0) result.middleRows(offset, r) = block->multiply_block(X).topRows(r);
        offset += r;
    }
    return result;
}

// Each piece is skipped when empty, so a composite used as a plain diagonal
// costs O(m) per application.
Vector CompositeOperator::multiply(const Vector& x) const {
    Vector result = Vector::Zero(n_rows);
    for (const auto& c : components) {
        // A skipped piece is never multiplied, so an S without stored entries need not have the
        // operator's shape.
        if (c.S.nonZeros() > 0) result += c.S * x;
        if (c.U.cols() > 0) {
            Vector s = Vector::Zero(c.V.cols());
            // Vᵀ·x comes first, giving one number per column of V, so the product U·Vᵀ is never
            // formed.
            s.noalias() += c.V.transpose() * x;
            Vector t = Vector::Zero(c.U.rows());
            t.noalias() += c.U * s;
            result += t;
        }
        // An entrywise product needs d to be as long as both x and the result, so a component with
        // a diagonal belongs to a square operator.
        if (c.d.size() > 0) result += c.d.cwiseProduct(x);
    }
    return result;
}

// Aᵀ = Σ (Sᵀ + V·Uᵀ + diag(d)).
Vector CompositeOperator::multiply_transpose(const Vector& y) const {
    Vector result = Vector::Zero(n_cols);
    for (const auto& c : components) {
        if (c.S.nonZeros() > 0) result += c.S.transpose() * y;
        // The test is on V here and on U in multiply; the two agree as long as the builder gives
        // both the same number of columns.
        if (c.V.cols() > 0) {
            const Vector s = c.U.transpose() * y;
            result += c.V * s;
        }
        if (c.d.size() > 0) result += c.d.cwiseProduct(y);
    }
    return result;
}

Vector SparseProductOperator::multiply(const Vector& x) const {
    const Vector u = B->multiply(x);
    return S * u;
}

Vector SparseProductOperator::multiply_transpose(const Vector& y) const {
    // The transpose of S·B is Bᵀ·Sᵀ, so S is applied first here and last in multiply.
    const Vector t = S.transpose() * y;
    return B->multiply_transpose(t);
}

Matrix SparseProductOperator::multiply_block(const Matrix& X) const {
    const Matrix U = B->multiply_block(X);
    return S * U;
}

SparseMatrix sparse_from_triplets(std::int64_t rows, std::int64_t cols, const std::vector<Triplet>& triplets) {
    SparseMatrix S(rows, cols);
    // Triplets may come in any order, but their indices must lie inside the shape. Two entries for
    // cell (0, 1) with values 2 and 3 are stored as 5.
    S.setFromTriplets(triplets.begin(), triplets.end());
    return S;
}

// The running sum goes over i in increasing order, one column at a time, so
// the stored diagonal is the diagonal of the operator's own products up to
// rounding.
Vector gram_diagonal(const Matrix& X, const Vector& w) {
    Vector diag = Vector::Zero(X.cols());
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        double sum = 0.0;
        // For a column (1, 2) and weights (3, 4) the sum is 1·3 + 4·4 = 19; w must have an entry
        // for each row of X.
        for (Eigen::Index i = 0; i < X.rows(); ++i) sum += (X(i, j) * X(i, j)) * w(i);
        diag(j) = sum;
    }
    return diag;
}

}  // namespace dorvemat

// r = d∘x + Xᵀ·(w∘(X·x)): two passes over X and O(n + p) more.
dorvemat::Vector XTVXDiagOperator::multiply(const dorvemat::Vector& x) const {
    if (X.rows() == 0) return d.cwiseProduct(x);
    dorvemat::Vector u = dorvemat::Vector::Zero(X.rows());
    u.noalias() += X * x;
    // With X the single column (1, 2), w = (3, 4), d = 5 and x = 2: u = (2, 4), z = (6, 16), t =
    // 38, and the result is 10 + 38 = 48.
    const dorvemat::Vector z = w.cwiseProduct(u);
    dorvemat::Vector t = dorvemat::Vector::Zero(X.cols());
    t.noalias() += X.transpose() * z;
    return d.cwiseProduct(x) + t;
}
