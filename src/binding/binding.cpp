// Placeholder until the binding layer lands.
namespace velmora::py {}
