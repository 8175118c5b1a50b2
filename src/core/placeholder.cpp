// Placeholder until the runtime lands.
namespace velmora::core {}
