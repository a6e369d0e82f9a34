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

    const Matrix matrix;
};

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

#endif
