// Matrix-free linear operators.
//
// Every matrix that may be large (a design matrix, a Hessian, a covariance, a
// constraint matrix) is reached only through the LinearOperator interface: its
// shape, A·x and Aᵀ·y. Operators are immutable and always held through
// std::shared_ptr, so one operator can be shared by R handles, by operators
// that wrap it and by model objects without copies.
#ifndef DORVEMAT_OPERATORS_H
#define DORVEMAT_OPERATORS_H

#include "eigen_checks.h"

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace dorvemat {

using Vector = Eigen::VectorXd;
using Matrix = Eigen::MatrixXd;
using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using Triplet = Eigen::Triplet<double, int>;
using IndexList = std::vector<int>;
using WeightFunction = std::function<Vector(const Vector&)>;

class LinearOperator {
public:
    virtual ~LinearOperator() = default;
    virtual std::int64_t rows() const = 0;
    virtual std::int64_t cols() const = 0;
    virtual Vector multiply(const Vector& x) const = 0;
    virtual Vector multiply_transpose(const Vector& y) const = 0;
    // The entries of A·x at the given 0-based rows, in their order. An
    // operator that can form a few entries without the whole product (a Gram
    // matrix over a design: a few columns of the design against one vector)
    // overrides this; the rows are the caller's to check.
    virtual Vector multiply_entries(const Vector& x, const IndexList& rows) const;
    // A·X for a block of vectors, one per column of X. The default applies
    // multiply to each column; an operator whose product is a pass over
    // large data (a design) overrides this so that the columns share one
    // pass, and operators built on others pass the block down.
    virtual Matrix multiply_block(const Matrix& X) const;
    // The trace, for an operator known to be symmetric positive
    // semi-definite whose diagonal is at hand without products; NaN
    // otherwise. It bounds ‖A‖₂ from above, which a test against A's scale
    // can use before computing that scale.
    virtual double psd_trace() const;
};

using OperatorPtr = std::shared_ptr<const LinearOperator>;

// An owned dense matrix. Code that can use the entries directly (a dense QR
// solve, a diagonal read) recognises it behind an OperatorPtr by dynamic_cast.
class DenseOperator : public LinearOperator {
public:
    explicit DenseOperator(Matrix A) : matrix(std::move(A)) {}
    std::int64_t rows() const override { return matrix.rows(); }
    std::int64_t cols() const override { return matrix.cols(); }
    Vector multiply(const Vector& x) const override;
    Vector multiply_transpose(const Vector& y) const override;
    Matrix multiply_block(const Matrix& X) const override;

    const Matrix matrix;
};

// Xᵀ·V·X for an n×p design X and an n×n middle operator V, never formed: one
// product with X, one application of V, one product with Xᵀ. The transpose is
// Xᵀ·Vᵀ·X, so the operator is exact for non-symmetric V too.
class XTVXOperator : public LinearOperator {
public:
    XTVXOperator(Matrix X_, OperatorPtr V_) : X(std::move(X_)), V(std::move(V_)) {}
    std::int64_t rows() const override { return X.cols(); }
    std::int64_t cols() const override { return X.cols(); }
    Vector multiply(const Vector& x) const override;
    Vector multiply_transpose(const Vector& y) const override;

    const Matrix X;
    const OperatorPtr V;
};

// Operators stacked by rows: [A₁; A₂; …]. All blocks share one column count.
class VStackOperator : public LinearOperator {
public:
    explicit VStackOperator(std::vector<OperatorPtr> ops_);
    std::int64_t rows() const override { return total_rows; }
    std::int64_t cols() const override { return ops.front()->cols(); }
    Vector multiply(const Vector& x) const override;
    Vector multiply_transpose(const Vector& y) const override;
    Matrix multiply_block(const Matrix& X) const override;

    const std::vector<OperatorPtr> ops;
    const std::int64_t total_rows;
};

// One term S + U·Vᵀ + diag(d) of a CompositeOperator; each piece is optional
// (S without stored entries, U and V without columns, d empty).
struct CompositeComponent {
    SparseMatrix S;
    Matrix U;
    Matrix V;
    Vector d;
};

// A = Σ (S + U·Vᵀ + diag(d)) over the components; the shapes are the
// builder's responsibility.
class CompositeOperator : public LinearOperator {
public:
    CompositeOperator(std::int64_t n_rows_, std::int64_t n_cols_, std::vector<CompositeComponent> components_)
        : n_rows(n_rows_), n_cols(n_cols_), components(std::move(components_)) {}
    std::int64_t rows() const override { return n_rows; }
    std::int64_t cols() const override { return n_cols; }
    Vector multiply(const Vector& x) const override;
    Vector multiply_transpose(const Vector& y) const override;

    const std::int64_t n_rows;
    const std::int64_t n_cols;
    const std::vector<CompositeComponent> components;
};

// S·B for a sparse m×k matrix S and a k×n operator B: new constraints that
// are sparse combinations of the rows of an existing operator.
class SparseProductOperator : public LinearOperator {
public:
    SparseProductOperator(SparseMatrix S_, OperatorPtr B_) : S(std::move(S_)), B(std::move(B_)) {}
    std::int64_t rows() const override { return S.rows(); }
    std::int64_t cols() const override { return B->cols(); }
    Vector multiply(const Vector& x) const override;
    Vector multiply_transpose(const Vector& y) const override;
    Matrix multiply_block(const Matrix& X) const override;

    const SparseMatrix S;
    const OperatorPtr B;
};

// Sparse matrix of the given shape from (row, column, value) triplets, with
// duplicate cells summed.
SparseMatrix sparse_from_triplets(std::int64_t rows, std::int64_t cols, const std::vector<Triplet>& triplets);

// Σᵢ X(i,j)²·w(i) for every column j: the diagonal of Xᵀ·diag(w)·X.
Vector gram_diagonal(const Matrix& X, const Vector& w);

// Dense form of any operator, column i being A·eᵢ: n applications.
Matrix to_dense(const LinearOperator& op);

// Throws std::invalid_argument unless v has the expected length; `what`
// names the operation for the message.
void check_length(const char* what, std::int64_t given, std::int64_t expected);

}  // namespace dorvemat

// The handle R owns: a share of an operator plus a diagonal stored once by
// whoever created the handle (empty when unknown). Its methods check the
// lengths of the vectors R hands in, since the operators themselves do not.
class LinearOp {
public:
    LinearOp(dorvemat::OperatorPtr op_, dorvemat::Vector diag_)
        : op(std::move(op_)), diag(std::move(diag_)) {}

    dorvemat::Vector multiply(const dorvemat::Vector& x) const;
    dorvemat::Vector multiply_transpose(const dorvemat::Vector& y) const;
    int rows() const { return static_cast<int>(op->rows()); }
    int cols() const { return static_cast<int>(op->cols()); }
    dorvemat::Vector diagonal() const { return diag; }
    dorvemat::Matrix to_dense() const { return dorvemat::to_dense(*op); }

    const dorvemat::OperatorPtr op;
    const dorvemat::Vector diag;
};

// Xᵀ·diag(w)·X + diag(d), symmetric by construction; built only by the R
// factory new(LinearOp, X, w, d).
class XTVXDiagOperator : public dorvemat::LinearOperator {
public:
    XTVXDiagOperator(dorvemat::Matrix X_, dorvemat::Vector w_, dorvemat::Vector d_)
        : X(std::move(X_)), w(std::move(w_)), d(std::move(d_)) {}
    std::int64_t rows() const override { return X.cols(); }
    std::int64_t cols() const override { return X.cols(); }
    dorvemat::Vector multiply(const dorvemat::Vector& x) const override;
    dorvemat::Vector multiply_transpose(const dorvemat::Vector& y) const override { return multiply(y); }

    const dorvemat::Matrix X;
    const dorvemat::Vector w;
    const dorvemat::Vector d;
};

// s·B for an operator B; built only by the R method LinearOp$scaled.
class ScaledOperator : public dorvemat::LinearOperator {
public:
    ScaledOperator(dorvemat::OperatorPtr base_, double scale_) : base(std::move(base_)), scale(scale_) {}
    std::int64_t rows() const override { return base->rows(); }
    std::int64_t cols() const override { return base->cols(); }
    dorvemat::Vector multiply(const dorvemat::Vector& x) const override { return base->multiply(x) * scale; }
    dorvemat::Vector multiply_transpose(const dorvemat::Vector& y) const override {
        return base->multiply_transpose(y) * scale;
    }
    dorvemat::Matrix multiply_block(const dorvemat::Matrix& X) const override {
        return base->multiply_block(X) * scale;
    }

    const dorvemat::OperatorPtr base;
    const double scale;
};

#endif
